#include "internal/command/registration/registration.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/command/console/log.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/command/registration/rate_limit.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "internal/library/text/json.hpp"
#include "internal/library/text/outside_text.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// Compact JSON with keys in ascending order; text that is not valid UTF-8 is
// written with replacement characters rather than failing.
std::string encode(const nlohmann::json& obj) {
  return text::LenientDump(obj);
}

// True when `wait` ends before `ctx`'s deadline.
bool endsInTime(const context::Context& ctx, std::chrono::nanoseconds wait) {
  const auto remaining = ctx.Remaining();
  return !remaining || wait < *remaining;
}

// Sends `req` with the shared client. In a run of one account (no
// `label.who`), an answer that takes more than a second is said to be
// awaited, in one progress line; a run of several shows its progress line.
errors::Result<httpclient::Response> send(const httpclient::Request& req, const RequestLabel& label) {
  std::optional<WaitNotice> waiting;
  if (label.who.empty()) waiting.emplace("the service at " + req.url, "no answer yet");
  return httpclient::Client::Shared().Do(req);
}

// Sends `req`, and again after each rate-limit answer (see rate_limit.hpp)
// whose wait ends before the deadline, writing one progress line per wait.
// The last answer is returned, a rate limit too.
errors::Result<httpclient::Response> sendPacingRateLimits(const httpclient::Request& req, const RequestLabel& label) {
  for (int waits = 0;; ++waits) {
    auto resp = send(req, label);
    if (!resp.ok()) return resp;
    const auto wait = rateLimitWait(resp->status, resp->Header("Retry-After"), waits, std::chrono::system_clock::now());
    if (!wait || !endsInTime(req.ctx, *wait)) return resp;
    const std::string what = format::Sprintf("%s: HTTP %d, trying again in %v", label.step, resp->status, *wait);
    if (label.who.empty()) {
      logf("%s", what);
    } else {
      logf("%s: %s", label.who, what);
    }
    if (label.onRateLimitWait != nullptr && *label.onRateLimitWait) {
      (*label.onRateLimitWait)({label.step, resp->status, *wait});
    }
    std::this_thread::sleep_for(*wait);
  }
}

// The error `message` carrying what the service answered: the HTTP
// `status` and, when the answer was an envelope, its code and message
// (with `masker`'s secrets masked).
errors::Error refusal(std::string message, int status, const envelope* answer, const text::Masker& masker) {
  auto detail = std::make_shared<ServiceRefusal>();
  detail->status = status;
  if (answer != nullptr) {
    detail->code = answer->Code;
    detail->message = masker.Mask(answer->Message);
  }
  return errors::WithDetail(std::move(message), std::move(detail));
}

// Tells registrationLeftBy what the service may hold after a failure.
struct LeftAtService : errors::Detail {
  explicit LeftAtService(RegistrationLeft l) : left(l) {}
  RegistrationLeft left;
};

errors::Error leaving(RegistrationLeft left, errors::Error err) {
  return errors::Annotate(std::move(err), std::make_shared<LeftAtService>(left));
}

// How a request reaches the service, and what no message made of its
// answer may show.
struct Peer {
  std::string_view authorization;  // the Authorization header; empty for none
  const text::Masker& masker;
};

// doJSON, with the peer's login and its secrets masked in the outside text
// and the client's errors that a failure quotes. Masking happens only
// there: a successful answer is decoded as it came.
errors::Result<envelope> exchange(const context::Context& ctx, std::string_view method, const std::string& url,
                                  std::string_view body, const Peer& peer, const RequestLabel& label) {
  auto req = httpclient::NewRequest(ctx, std::string(method), url, std::string(body));
  if (!req.ok()) return peer.masker.MaskError(req.error());
  req->SetHeader("Content-Type", "application/json");
  if (!peer.authorization.empty()) req->SetHeader("Authorization", std::string(peer.authorization));
  req->maxBodyBytes = kServiceAnswerBytes;
  auto resp = sendPacingRateLimits(*req, label);
  if (!resp.ok()) {
    errors::Error err = peer.masker.MaskError(resp.error());
    if (!httpclient::MayHaveArrived(resp.error())) return err;
    return leaving(RegistrationLeft::kMaybeAccount, err);
  }
  // A body that broke off is used as far as it arrived (resp->bodyErr).
  const std::string& text = resp->body;
  const text::Masker& masker = peer.masker;
  if (resp->status >= 400) {
    auto answer = decodeEnvelope(text);
    errors::Error err = refusal(format::Sprintf("HTTP %d: %s", resp->status, text::shown(text::TrimSpace(text), masker)),
                                resp->status, answer.ok() ? &*answer : nullptr, masker);
    const bool failedAtService = resp->status >= 500 && !isRateLimited(resp->status, resp->Header("Retry-After"));
    return failedAtService ? leaving(RegistrationLeft::kMaybeAccount, err) : err;
  }
  auto env = decodeEnvelope(text);
  if (!env.ok()) {
    return leaving(RegistrationLeft::kMaybeAccount,
                   format::Errorf("decode envelope: %w (body=%s)", text::shownError(env.error(), masker),
                                  text::shown(text, masker)));
  }
  if (env->Code != kSuccessCode) {
    std::string message = format::Sprintf("non-success code=%d message=%s", env->Code, text::shown(env->Message, masker));
    // A message that could not be read (a bad byte) is shown as it came.
    if (env->MessageUnreadable) message += format::Sprintf(" (body=%s)", text::shown(text, masker));
    return refusal(std::move(message), resp->status, &*env, masker);
  }
  return env;
}

// An id from the service goes into progress lines and export lines: one
// holding a character that a message would have to escape could forge or
// split lines there, so it is refused.
errors::Error checkID(std::string_view name, std::string_view id, const text::Masker& masker) {
  if (format::EscapeControls(id) == id) return {};
  return format::Errorf("%s holds control characters: %s", name, text::shown(id, masker));
}

}  // namespace

errors::Result<envelope> doJSON(const context::Context& ctx, std::string_view method, const std::string& url,
                                std::string_view body, const RequestLabel& label) {
  static const text::Masker kNothing;
  return exchange(ctx, method, url, body, {{}, kNothing}, label);
}

ServiceAccess serviceAccess(const std::string& url) {
  curl::UserInfo split = curl::SplitUserInfo(url);
  ServiceAccess access{std::move(split.url), {}};
  if (!split.user.empty() || !split.password.empty()) {
    access.authorization = curl::BasicAuthorization(split.user, split.password);
  }
  return access;
}

errors::Result<registerResp> register_(const context::Context& ctx, const RegistrationSettings& settings,
                                       const std::string& email, std::string_view who) {
  const nlohmann::json body = {
      {"accept_terms_version", "2025-01-01"},
      {"display_name", "k6 admin"},
      {"email", email},
      {"invite_code", settings.invite},
      {"language", "zh-TW"},
      {"marketing_opt_in", false},
      {"password", settings.password},
      {"tenant_slug", settings.tenant},
  };
  auto env = exchange(ctx, "POST", settings.baseURL + "/api/v1/auth/register", encode(body),
                      {settings.authorization, settings.masker}, {"register", who, &settings.onRateLimitWait});
  if (!env.ok()) return env.error();
  auto data = decodeRegisterResp(env->Data);
  if (!data.ok()) {
    return leaving(RegistrationLeft::kAccount,
                   format::Errorf("decode register data: %w", text::shownError(data.error(), settings.masker)));
  }
  if (errors::Error err = checkID("challenge_id", data->ChallengeID, settings.masker)) {
    return leaving(RegistrationLeft::kAccount, err);
  }
  if (errors::Error err = checkID("uid", data->UID, settings.masker)) return leaving(RegistrationLeft::kAccount, err);
  return data;
}

errors::Error leftAtService(RegistrationLeft left, errors::Error err) { return leaving(left, std::move(err)); }

RegistrationLeft registrationLeftBy(const errors::Error& err) {
  const LeftAtService* left = errors::As<LeftAtService>(err);
  return left != nullptr ? left->left : RegistrationLeft::kNothing;
}

errors::Error confirm(const context::Context& ctx, const RegistrationSettings& settings, const std::string& challengeID,
                      const std::string& code, std::string_view who) {
  const nlohmann::json body = {
      {"challenge_id", challengeID},
      {"code", code},
      {"tenant_slug", settings.tenant},
  };
  const text::Masker masker = settings.masker.With({code}, code.size());
  auto env = exchange(ctx, "POST", settings.baseURL + "/api/v1/auth/register/confirm", encode(body),
                      {settings.authorization, masker}, {"register/confirm", who, &settings.onRateLimitWait});
  if (env.ok()) return {};
  return env.error();
}

bool isUnknownChallenge(const errors::Error& err) {
  const ServiceRefusal* refused = errors::As<ServiceRefusal>(err);
  return refused != nullptr && text::ToLower(refused->message).find("challenge not found") != std::string::npos;
}

bool isAddressTaken(const errors::Error& err) {
  const ServiceRefusal* refused = errors::As<ServiceRefusal>(err);
  if (refused == nullptr) return false;
  if (refused->status == 409) return true;
  const std::string message = text::ToLower(refused->message);
  return message.find("already registered") != std::string::npos ||
         message.find("duplicate member") != std::string::npos;
}

}  // namespace brimwell::cmd
