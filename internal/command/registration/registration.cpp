#include "cmd/brimwell/registration.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/brimwell/outside_text.hpp"
#include "cmd/brimwell/rate_limit.hpp"
#include "cmd/brimwell/settings.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "internal/library/text/text.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = 300ms;

// Compact JSON with keys in ascending order; text that is not valid UTF-8 is
// written with replacement characters rather than failing.
std::string encode(const nlohmann::json& obj) {
  return text::LenientDump(obj);
}

// `now + timeout`, held at the end of the clock instead of overflowing.
Clock::time_point pollLimit(Clock::time_point now, std::chrono::nanoseconds timeout) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// The API that the "mailbox-api" setting names, or the one that answers.
errors::Result<std::unique_ptr<MailboxAPI>> pickMailboxAPI(const context::Context& ctx,
                                                           const MailboxAccess& access) {
  if (flagMailboxAPI == kMailboxMailHog) return newMailHogAPI(access);
  if (flagMailboxAPI == kMailboxMailpit) return newMailpitAPI(access);
  return detectMailboxAPI(ctx, access);
}

// Calls `attempt` with a context bound by `limit` (and `ctx`) every
// kPollPause while the limit has not passed, until it returns true or an
// error, which ends the loop; false counts the attempt as failed. True when
// an attempt succeeded, false when the limit passed first.
template <typename Attempt>
errors::Result<bool> retryUntil(const context::Context& ctx, Clock::time_point limit, Attempt attempt) {
  while (Clock::now() < limit) {
    // An attempt gets no more than the loop has left, so a mailbox that
    // never answers cannot hold it past its limit.
    auto [bounded, release] = context::WithDeadline(ctx, limit);
    errors::Result<bool> done = attempt(bounded);
    release();
    if (!done.ok()) return done.error();
    if (*done) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

// True when `wait` ends before `ctx`'s deadline.
bool endsInTime(const context::Context& ctx, std::chrono::nanoseconds wait) {
  const auto remaining = ctx.Remaining();
  return !remaining || wait < *remaining;
}

// Sends `req`, and again after each rate-limit answer (see rate_limit.hpp)
// whose wait ends before the deadline, writing one progress line per wait.
// The last answer is returned, a rate limit too.
errors::Result<httpclient::Response> sendPacingRateLimits(const httpclient::Request& req, const RequestLabel& label) {
  for (int waits = 0;; ++waits) {
    auto resp = httpclient::Client::Shared().Do(req);
    if (!resp.ok()) return resp;
    const auto wait = rateLimitWait(resp->status, resp->Header("Retry-After"), waits, std::chrono::system_clock::now());
    if (!wait || !endsInTime(req.ctx, *wait)) return resp;
    const std::string what = format::Sprintf("%s: HTTP %d, trying again in %v", label.step, resp->status, *wait);
    if (label.who.empty()) {
      logf("%s", what);
    } else {
      logf("%s: %s", label.who, what);
    }
    std::this_thread::sleep_for(*wait);
  }
}

// doJSON, with `secret` masked in the outside text that a failure quotes.
// Masking happens only there: a successful answer is decoded as it came.
errors::Result<envelope> exchange(const context::Context& ctx, std::string_view method, const std::string& url,
                                  std::string_view body, std::string_view secret, const RequestLabel& label) {
  auto req = httpclient::NewRequest(ctx, std::string(method), url, std::string(body));
  if (!req.ok()) return req.error();
  req->SetHeader("Content-Type", "application/json");
  auto resp = sendPacingRateLimits(*req, label);
  if (!resp.ok()) return resp.error();
  // A body that broke off is used as far as it arrived (resp->bodyErr).
  const std::string& text = resp->body;
  if (resp->status >= 400) return format::Errorf("HTTP %d: %s", resp->status, shown(text::TrimSpace(text), secret));
  auto env = decodeEnvelope(text);
  if (!env.ok()) {
    return format::Errorf("decode envelope: %w (body=%s)", shownError(env.error(), secret), shown(text, secret));
  }
  if (env->Code != kSuccessCode) {
    return format::Errorf("non-success code=%d message=%s", env->Code, shown(env->Message, secret));
  }
  return env;
}

// An id from the service goes into progress lines and export lines: one
// holding a character that a message would have to escape could forge or
// split lines there, so it is refused.
errors::Error checkID(std::string_view name, std::string_view id) {
  if (format::EscapeControls(id) == id) return {};
  return format::Errorf("%s holds control characters: %s", name, format::Printable(id));
}

}  // namespace

errors::Result<envelope> doJSON(const context::Context& ctx, std::string_view method, const std::string& url,
                                std::string_view body, const RequestLabel& label) {
  return exchange(ctx, method, url, body, {}, label);
}

errors::Result<registerResp> register_(const context::Context& ctx) { return register_(ctx, flagEmail, {}); }

errors::Result<registerResp> register_(const context::Context& ctx, const std::string& email, std::string_view who) {
  const nlohmann::json body = {
      {"accept_terms_version", "2025-01-01"},
      {"display_name", "k6 admin"},
      {"email", email},
      {"invite_code", flagInvite},
      {"language", "zh-TW"},
      {"marketing_opt_in", false},
      {"password", flagPassword},
      {"tenant_slug", flagTenant},
  };
  auto env = doJSON(ctx, "POST", flagBase + "/api/v1/auth/register", encode(body), {"register", who});
  if (!env.ok()) return env.error();
  auto data = decodeRegisterResp(env->Data);
  if (!data.ok()) return format::Errorf("decode register data: %w", shownError(data.error(), {}));
  if (errors::Error err = checkID("challenge_id", data->ChallengeID)) return err;
  if (errors::Error err = checkID("uid", data->UID)) return err;
  return data;
}

errors::Error confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code,
                      std::string_view who) {
  const nlohmann::json body = {
      {"challenge_id", challengeID},
      {"code", code},
      {"tenant_slug", flagTenant},
  };
  auto env = exchange(ctx, "POST", flagBase + "/api/v1/auth/register/confirm", encode(body), code,
                      {"register/confirm", who});
  if (env.ok()) return {};
  return withoutCode(env.error(), code);
}

errors::Error withoutCode(const errors::Error& err, const std::string& code) {
  const std::string& message = err.Message();
  if (code.empty() || message.find(code) == std::string::npos) return err;
  return errors::Wrap(masked(message, code), err);
}

errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       std::chrono::nanoseconds timeout) {
  const auto limit = pollLimit(Clock::now(), timeout);
  const MailboxAccess access = mailboxAccess(flagMailhog, flagMailboxUser, flagMailboxPassword);
  RunMailbox mailbox{nullptr, MailWatch(addresses)};
  // What the message reports: the last failure, except that an attempt cut
  // short by the limit does not hide what the attempts before it met.
  errors::Error last;
  auto failed = [&](const errors::Error& err) -> errors::Result<bool> {
    if (errors::Is(err, ErrMailboxLoginRefused)) return err;
    if (!last || !errors::Is(err, context::ErrDeadlineExceeded)) last = err;
    return false;
  };
  auto done = retryUntil(ctx, limit, [&](const context::Context& attempt) -> errors::Result<bool> {
    if (!mailbox.api) {
      auto api = pickMailboxAPI(attempt, access);
      if (!api.ok()) return failed(api.error());
      mailbox.api = std::move(*api);
    }
    if (errors::Error err = mailbox.watch.Note(attempt, *mailbox.api)) return failed(err);
    return true;
  });
  if (!done.ok()) return done.error();
  if (*done) return mailbox;
  if (!last) return format::Errorf("no answer within %s", format::Duration(timeout));
  return format::Errorf("no answer within %s: %w", format::Duration(timeout), last);
}

errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout) {
  const auto limit = pollLimit(Clock::now(), timeout);
  CodeMail found;
  auto done = retryUntil(ctx, limit, [&](const context::Context& attempt) -> errors::Result<bool> {
    auto looks = mailbox.watch.Look(attempt, *mailbox.api);
    if (!looks.ok()) {
      if (errors::Is(looks.error(), ErrMailboxLoginRefused)) return looks.error();
      return false;
    }
    const AddressLook& look = looks->front();
    if (look.conflict) return look.conflict;
    if (!look.mail) return false;
    found = *look.mail;
    return true;
  });
  if (!done.ok()) return done.error();
  if (!*done) return format::Errorf("OTP not seen within %s", format::Duration(timeout));
  return found;
}

std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  constexpr int64_t kPerSecond = 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond);
}

}  // namespace brimwell::cmd
