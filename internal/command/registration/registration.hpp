// The client side of the registration API.
//
// doJSON makes one JSON exchange and checks the response envelope; register_
// and confirm are the two registration calls, made with the run's
// RegistrationSettings. They use the shared HTTP client; the context's
// deadline is the only time limit of each request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/command/registration/registration_json.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// One wait on the service's rate limit, as it begins.
struct RateLimitWait {
  std::string_view step;  // "register" or "register/confirm"
  long status = 0;        // the answer that asked for it, 429 or 503
  std::chrono::nanoseconds wait{0};
};
using RateLimitObserver = std::function<void(const RateLimitWait&)>;

// Where and as what the registration calls register the admins.
struct RegistrationSettings {
  std::string baseURL;        // the service, without user information; "/api/v1/auth/…" is appended
  std::string tenant;         // the tenant slug
  std::string invite;         // the invite code
  std::string password;       // every admin's password
  std::string authorization;  // the Authorization header's value of every request; empty for none
  text::Masker masker;        // the run's secrets, masked out of the service's text before a message shows it
  // Told of each rate-limit wait of register_ and confirm before it is
  // waited out, on the thread that waits; may be empty.
  RateLimitObserver onRateLimitWait;
};

// The service's URL and login, from `url` (the -base setting).
struct ServiceAccess {
  std::string base;           // `url` without its user information
  std::string authorization;  // HTTP basic auth with the user information; empty when `url` has none
};

// The access for `url`: its user information, if any, is taken out of the
// URL and sent as HTTP basic auth, so that no message that quotes a request
// URL can show it (curl::SplitUserInfo).
ServiceAccess serviceAccess(const std::string& url);

// What a progress line about a request names: the step ("register",
// "register/confirm") and, in a run of several accounts, the address; and
// whom to tell of its rate-limit waits (may be null).
struct RequestLabel {
  std::string_view step;
  std::string_view who;
  const RateLimitObserver* onRateLimitWait = nullptr;
};

// The envelope's code for success.
inline constexpr int64_t kSuccessCode = 102000;

// The largest answer of the service that a request reads: an envelope with
// a challenge id and a uid is a few hundred bytes, and an error page a few
// kilobytes. A longer one fails the request ("response body exceeds 65536
// bytes (HTTP %d)"), so that many registrations in flight hold little memory.
inline constexpr size_t kServiceAnswerBytes = 64u << 10;

// What the service answered when it refused a request, attached to doJSON's
// "HTTP %d: %s" and "non-success code=%d message=%s" errors (read it with
// errors::As): the HTTP status, and the envelope's code and message when the
// answer carried one (0 and empty otherwise). An error without it never
// reached the service or got no answer from it.
struct ServiceRefusal : errors::Detail {
  int status = 0;
  int64_t code = 0;
  std::string message;
};

// True when `err` is the service's answer that it knows no pending
// registration by that challenge id ("otp challenge not found", in any case):
// the challenge expired or was confirmed already.
bool isUnknownChallenge(const errors::Error& err);

// True when `err` is the service's answer that it holds the address already:
// HTTP 409, or a message saying "already registered" or "duplicate member"
// (in any case). Another registration took the address, at this service.
bool isAddressTaken(const errors::Error& err);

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
// answer ("HTTP 429: ..."). Without `label.who` (a run of one account), an
// answer that takes more than a second writes one progress line "waiting
// for the service at URL: no answer yet" (WaitNotice).
errors::Result<envelope> doJSON(const context::Context& ctx, std::string_view method, const std::string& url,
                                std::string_view body, const RequestLabel& label = {"request", {}});

// Registers the admin `email` with the settings' password, tenant and
// invite, at the settings' base URL with its authorization. (`register`
// itself is a reserved word.) `who` names the account in progress lines
// (empty in a run of one). Fails with doJSON's error or "decode register
// data: %w", and with "challenge_id holds control characters: %s" (or "uid
// ...") when an id holds a character that a message would have to escape.
// In every message of these, the service's text and the client's error
// have the settings' secrets masked (text::Masker); the errors they wrap
// keep their identity.
errors::Result<registerResp> register_(const context::Context& ctx, const RegistrationSettings& settings,
                                       const std::string& email, std::string_view who);

// What a registration that failed may have left at the service.
enum class RegistrationLeft {
  kNothing,       // the service refused it, or the request was never sent
  kMaybeAccount,  // no answer tells: the request may have arrived
  kAccount,       // the service registered it; the run could not use its answer
};

// For an error of register_: kAccount when the service answered success and
// the answer's data or ids could not be used; kMaybeAccount when the request
// may have arrived and no usable answer came (the connection broke, the time
// ran out, the answer could not be read) or the service failed with a status
// of 500 or more that is no rate limit; otherwise kNothing (an answer of 400
// to 499, a rate limit, a code other than success, a request never sent).
RegistrationLeft registrationLeftBy(const errors::Error& err);

// `err` marked as leaving `left` at the service, for registrationLeftBy: for
// a failure after the service's answer (the run could not keep it, say).
errors::Error leftAtService(RegistrationLeft left, errors::Error err);

// Confirms the pending registration `challengeID` with the mailed `code`.
// A failure whose text quotes `code` (a service echoing the request back in its
// error body) comes back with the code masked, so it never reaches an output line;
// so are the settings' secrets, as for register_.
// Rate limits are waited out as doJSON says; `who` as for register_.
errors::Error confirm(const context::Context& ctx, const RegistrationSettings& settings, const std::string& challengeID,
                      const std::string& code, std::string_view who = {});


}  // namespace brimwell::cmd
