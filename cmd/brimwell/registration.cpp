#include "cmd/brimwell/registration.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/brimwell/mail_text.hpp"
#include "cmd/brimwell/settings.hpp"
#include "internal/library/curl/escape.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = 300ms;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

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

// One mailbox search; nothing when it fails in any way or finds no code.
std::optional<std::string> searchOnce(const context::Context& ctx, const std::string& url) {
  auto req = httpclient::NewRequest(ctx, "GET", url);
  if (!req.ok()) return std::nullopt;
  auto resp = httpclient::Client::Shared().Do(*req);
  if (!resp.ok() || resp->status != 200) return std::nullopt;
  auto list = decodeMailhogList(resp->body);
  if (!list.ok()) return std::nullopt;
  return findOTP(*list);
}

// `text` with every occurrence of `secret` shown as asterisks.
std::string masked(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + secret.size())) {
    out.replace(at, secret.size(), std::string(secret.size(), '*'));
  }
  return out;
}

// Text from outside as a message shows it: `secret` masked, control
// characters escaped, held to format::kPrintableMaxBytes.
std::string shown(std::string_view text, std::string_view secret) { return format::Printable(masked(text, secret)); }

// `err` (a decoder's error, which may quote the text it read) with its
// message shown as outside text; the error itself stays wrapped.
errors::Error shownError(const errors::Error& err, std::string_view secret) {
  std::string message = shown(err.Message(), secret);
  if (message == err.Message()) return err;
  return errors::Wrap(std::move(message), err);
}

// doJSON, with `secret` masked in the outside text that a failure quotes.
// Masking happens only there: a successful answer is decoded as it came.
errors::Result<envelope> exchange(const context::Context& ctx, std::string_view method, const std::string& url,
                                  std::string_view body, std::string_view secret) {
  auto req = httpclient::NewRequest(ctx, std::string(method), url, std::string(body));
  if (!req.ok()) return req.error();
  req->SetHeader("Content-Type", "application/json");
  auto resp = httpclient::Client::Shared().Do(*req);
  if (!resp.ok()) return resp.error();
  // A body that broke off is used as far as it arrived (resp->bodyErr).
  const std::string& text = resp->body;
  if (resp->status >= 400) return format::Errorf("HTTP %d: %s", resp->status, shown(trimSpace(text), secret));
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
                                std::string_view body) {
  return exchange(ctx, method, url, body, {});
}

errors::Result<registerResp> register_(const context::Context& ctx) {
  const nlohmann::json body = {
      {"accept_terms_version", "2025-01-01"},
      {"display_name", "k6 admin"},
      {"email", flagEmail},
      {"invite_code", flagInvite},
      {"language", "zh-TW"},
      {"marketing_opt_in", false},
      {"password", flagPassword},
      {"tenant_slug", flagTenant},
  };
  auto env = doJSON(ctx, "POST", flagBase + "/api/v1/auth/register", encode(body));
  if (!env.ok()) return env.error();
  auto data = decodeRegisterResp(env->Data);
  if (!data.ok()) return format::Errorf("decode register data: %w", shownError(data.error(), {}));
  if (errors::Error err = checkID("challenge_id", data->ChallengeID)) return err;
  if (errors::Error err = checkID("uid", data->UID)) return err;
  return data;
}

errors::Error confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code) {
  const nlohmann::json body = {
      {"challenge_id", challengeID},
      {"code", code},
      {"tenant_slug", flagTenant},
  };
  auto env = exchange(ctx, "POST", flagBase + "/api/v1/auth/register/confirm", encode(body), code);
  if (env.ok()) return {};
  return withoutCode(env.error(), code);
}

errors::Error withoutCode(const errors::Error& err, const std::string& code) {
  const std::string& message = err.Message();
  if (code.empty() || message.find(code) == std::string::npos) return err;
  return errors::Wrap(masked(message, code), err);
}

std::optional<std::string> findOTP(const mailhogList& list) {
  std::string code;
  for (const mailhogItem& item : list.Items) {
    // The body as it came counts first, so a code that stands there
    // literally is found as it always was.
    if (RE2::PartialMatch(item.Content.Body, otpRegex, &code)) return code;
    for (const std::string& text : decodedTexts(item)) {
      if (RE2::PartialMatch(text, otpRegex, &code)) return code;
    }
  }
  return std::nullopt;
}

errors::Result<std::string> pollOTP(const context::Context& ctx, const std::string& email,
                                    std::chrono::nanoseconds timeout) {
  const auto limit = pollLimit(Clock::now(), timeout);
  // The address is percent-encoded: the mailbox decodes the query, so a raw
  // "+" would reach it as a blank and a raw "&" would end the value early.
  const std::string url = format::Sprintf("%s/api/v2/search?kind=to&query=%s&start=0&limit=5", flagMailhog,
                                          curl::Escape(email));
  while (Clock::now() < limit) {
    // An attempt gets no more than the poll has left, so a mailbox that
    // never answers cannot hold the poll past its limit.
    auto [attempt, release] = context::WithDeadline(ctx, limit);
    auto code = searchOnce(attempt, url);
    release();
    if (code) return *code;
    std::this_thread::sleep_for(kPollPause);
  }
  return format::Errorf("OTP not seen within %s", format::Duration(timeout));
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
