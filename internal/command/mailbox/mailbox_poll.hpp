// The run's mailbox, before and after the registration: noteMailbox notes
// what the mailbox holds before the registration, and pollOTP searches it
// until the one-time code mailed for it shows up. Both use the shared HTTP
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/command/mailbox/mail_watch.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// The pause between two attempts of noteMailbox and pollOTP.
inline constexpr std::chrono::nanoseconds kPollPause = std::chrono::milliseconds(300);

// Where the run's mailbox is and how long a run waits for it.
struct MailboxSettings {
  // The catcher's HTTP API, its login and the run's secrets, which no
  // message made of what the mailbox sends may show (mailboxAccess).
  MailboxAccess access;
  std::string api{kMailboxAuto};  // kMailboxAuto, kMailboxMailHog or kMailboxMailpit
  std::chrono::nanoseconds pollTimeout{0};  // how long noteMailbox and pollOTP try
  std::chrono::nanoseconds pollPause = kPollPause;
  // The run's deadline as messages name it: "-timeout 5m", "60s, the
  // default of -timeout" (options' RunTimeoutName).
  std::string runTimeoutName;
  bool deleteAfterConfirm = false;  // the code's mail goes once the confirm succeeded
};

// The run's mailbox: the API that answers there, the watch on the run's
// address, the pause between two looks and the run's deadline that
// messages name.
struct RunMailbox {
  std::unique_ptr<MailboxAPI> api;
  MailWatch watch;
  std::chrono::nanoseconds pollPause = kPollPause;
  std::string runTimeoutName;
};

// Both waits below end at their own limit or at the run's deadline, which
// `ctx` carries, whichever comes first; the settings' `runTimeoutName`
// names that deadline in their messages.

// Before the registration: picks the API that `settings.api` names (for
// kMailboxAuto, the one that answers at `settings.url`, asked once) and
// notes the messages already there for `addresses`, every page of them. With
// a positive `settings.pollTimeout`, tried every `settings.pollPause` until
// it has passed, each attempt bound by it too; with a timeout of zero or
// less, exactly once, bound by the run's deadline alone. A failure that
// asking again cannot mend (mailboxFailureIsFinal: a refused login,
// ErrMailboxLoginRefused; a 4xx answer other than 429; a URL that makes no
// request) is the error at once. Otherwise the error says what the last
// attempt met: the answer itself ("HTTP 500: boom"), or, when the mailbox did
// not answer, "no answer within %s: %v" with the connection's failure, or
// "no answer before the run's deadline (%s): %v". A wait of more
// than a second says so in one progress line (WaitNotice): "waiting for the
// mailbox at URL: ..." with what the attempts met so far. A given `api` is
// used instead of picking one.
errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const MailboxSettings& settings,
                                       const std::vector<std::string>& addresses,
                                       std::unique_ptr<MailboxAPI> api = nullptr);

// The mailbox for registrations that an earlier run made at the times
// `since` (one per address, nanoseconds since the Unix epoch; see
// MailWatch::Since): the API is picked as noteMailbox picks it, and nothing
// is noted.
errors::Result<RunMailbox> watchMailSince(const context::Context& ctx, const MailboxSettings& settings,
                                          const std::vector<std::string>& addresses,
                                          const std::vector<int64_t>& since);

// Searches `mailbox` every `mailbox.pollPause` until `timeout` has passed on the monotonic
// clock for a new message to the watched address with a code (see
// MailWatch::Look). Failed attempts are silent but for one progress line
// when the wait lasts more than a second ("waiting for the code's mail to
// ADDRESS in MailHog", with what the last attempt met); the errors are
// "OTP not seen within %s", otpNotSeenBeforeDeadline's, MailWatch's
// conflict, and ErrMailboxLoginRefused (at once). The limits are checked
// before each attempt, and each request is also bound by them, so the poll
// ends at most one pause after the first of them; a timeout of zero or less
// fails at once.
errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout);

// "OTP not seen before the run's deadline (%s)" with `runTimeoutName`: how
// a wait for mail ends when the run's deadline comes first.
errors::Error otpNotSeenBeforeDeadline(std::string_view runTimeoutName);

// `seconds` as a duration, held at the limits of the duration type instead
// of wrapping around.
std::chrono::nanoseconds secondsToDuration(int64_t seconds);

}  // namespace brimwell::cmd
