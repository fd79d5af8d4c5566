// The client side of the registration API and of the test mailbox.
//
// doJSON makes one JSON exchange and checks the response envelope; register_
// and confirm are the two registration calls; noteMailbox notes what the
// mailbox holds before the registration, and pollOTP searches it until the
// one-time code mailed for it shows up. All of them read the process-wide
// settings and use the shared HTTP client; the context's deadline is the
// only time limit of each request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brimwell/mail_watch.hpp"
#include "cmd/brimwell/mailbox_api.hpp"
#include "cmd/brimwell/registration_json.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// What a progress line about a request names: the step ("register",
// "register/confirm") and, in a run of several accounts, the address.
struct RequestLabel {
  std::string_view step;
  std::string_view who;
};

// The envelope's code for success.
inline constexpr int64_t kSuccessCode = 102000;

// Sends `body` as JSON with `method` to `url` and returns the envelope of a
// response whose code is kSuccessCode. Any status below 400 goes to the
// envelope check. Fails with the client's own error (unusable URL, transport
// failure), "HTTP %d: %s" (status >= 400, body trimmed), "decode envelope: %w
// (body=%s)" or "non-success code=%d message=%s". Text of the answer in these
// messages (body, message, the decoder's quote of it) is shown as
// format::Printable writes it: control characters escaped, at most
// format::kPrintableMaxBytes of it. An answer that asks to be tried again
// later (429, or 503 with Retry-After; see rate_limit.hpp) is waited out and
// the request sent again, as long as the wait ends before `ctx`'s deadline;
// each wait writes one progress line "[who: ]step: HTTP %d, trying again in
// %v" from `label`. Once the wait would not fit, the rate limit is the
// answer ("HTTP 429: ...").
errors::Result<envelope> doJSON(const context::Context& ctx, std::string_view method, const std::string& url,
                                std::string_view body, const RequestLabel& label = {"request", {}});

// Registers the admin of the "email" and "password" settings with the tenant
// and invite settings, at the "base" setting. (`register` itself is a
// reserved word.) Fails with doJSON's error or "decode register data: %w",
// and with "challenge_id holds control characters: %s" (or "uid ...") when
// an id holds a character that a message would have to escape.
errors::Result<registerResp> register_(const context::Context& ctx);
// The same for the address `email`; `who` names the account in progress lines
// (empty in a run of one).
errors::Result<registerResp> register_(const context::Context& ctx, const std::string& email, std::string_view who);

// Confirms the pending registration `challengeID` with the mailed `code`.
// A failure whose text quotes `code` (a service echoing the request back in its
// error body) comes back with the code masked, so it never reaches an output line.
// Rate limits are waited out as doJSON says; `who` as for register_.
errors::Error confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code,
                      std::string_view who = {});

// `err` itself when its message does not contain `code`; otherwise an error
// wrapping it whose message shows each occurrence of the code as asterisks.
errors::Error withoutCode(const errors::Error& err, const std::string& code);

// The run's mailbox: the API that answers there and the watch on the run's
// address.
struct RunMailbox {
  std::unique_ptr<MailboxAPI> api;
  MailWatch watch;
};

// Before the registration: picks the API of the "mailbox-api" setting (for
// "auto", the one that answers at the "mailhog" setting, asked once) and
// notes the messages already there for `addresses`, every page of them. Tried
// every 300 ms until `timeout` has passed, at least once; each attempt is
// bound by the limit too. A refused login fails at once with
// ErrMailboxLoginRefused; otherwise, at the limit, the error is "no answer
// within %s: %v" with the last attempt's error.
errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       std::chrono::nanoseconds timeout);

// Searches `mailbox` every 300 ms until `timeout` has passed on the monotonic
// clock for a new message to the watched address with a code (see
// MailWatch::Look). Failed attempts are silent; the errors are
// "OTP not seen within %s", MailWatch's conflict, and ErrMailboxLoginRefused
// (at once). The limit is checked before each attempt, and each request is
// also bound by it (besides the run deadline), so the poll ends at most one
// pause after the limit; a timeout of zero or less fails at once. The run
// deadline does not end the loop: once it has passed every attempt simply
// fails.
errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout);

// `seconds` as a duration, held at the limits of the duration type instead
// of wrapping around.
std::chrono::nanoseconds secondsToDuration(int64_t seconds);

}  // namespace brimwell::cmd
