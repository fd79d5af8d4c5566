// The run's mailbox, before and after the registration: noteMailbox notes
// what the mailbox holds before the registration, and pollOTP searches it
// until the one-time code mailed for it shows up. Both read the process-wide
// mailbox settings and use the shared HTTP client.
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

namespace brimwell::cmd {

// The run's mailbox: the API that answers there and the watch on the run's
// address.
struct RunMailbox {
  std::unique_ptr<MailboxAPI> api;
  MailWatch watch;
};

// Both waits below end at their own limit or at the run's deadline, which
// `ctx` carries, whichever comes first; `runTimeout` (-timeout) names that
// deadline in their messages.

// Before the registration: picks the API of the "mailbox-api" setting (for
// "auto", the one that answers at the "mailhog" setting, asked once) and
// notes the messages already there for `addresses`, every page of them. Tried
// every 300 ms until `timeout` has passed, at least once; each attempt is
// bound by the limit too. A refused login fails at once with
// ErrMailboxLoginRefused; otherwise, at the limit, the error is "no answer
// within %s: %v" with the last attempt's error, or "no answer before the
// run's deadline (-timeout %s): %v".
errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds runTimeout);

// Searches `mailbox` every 300 ms until `timeout` has passed on the monotonic
// clock for a new message to the watched address with a code (see
// MailWatch::Look). Failed attempts are silent; the errors are
// "OTP not seen within %s", otpNotSeenBeforeDeadline's, MailWatch's conflict,
// and ErrMailboxLoginRefused (at once). The limits are checked before each
// attempt, and each request is also bound by them, so the poll ends at most
// one pause after the first of them; a timeout of zero or less fails at once.
errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout,
                                 std::chrono::nanoseconds runTimeout);

// "OTP not seen before the run's deadline (-timeout %s)": how a wait for
// mail ends when the run's deadline comes first.
errors::Error otpNotSeenBeforeDeadline(std::chrono::nanoseconds runTimeout);

// `seconds` as a duration, held at the limits of the duration type instead
// of wrapping around.
std::chrono::nanoseconds secondsToDuration(int64_t seconds);

}  // namespace brimwell::cmd
