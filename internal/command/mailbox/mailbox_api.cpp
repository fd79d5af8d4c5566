#include "internal/command/mailbox/mailbox_api.hpp"

#include <atomic>

#include "internal/command/mailbox/mailbox_json.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/jsonrecord/json_shape.hpp"
#include "internal/library/text/base64.hpp"
#include "internal/library/text/outside_text.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {

const errors::Error ErrMailboxLoginRefused = errors::New("the mailbox refused the login (HTTP 401)");

namespace {
std::atomic<int64_t> requestsSent{0};
}  // namespace

int64_t mailboxRequestsSent() { return requestsSent.load(); }

errors::Error mailboxAnswerError(long status, std::string message) {
  return errors::WithDetail(std::move(message), std::make_shared<const MailboxFailure>(status));
}

bool mailboxAnswered(const errors::Error& err) {
  const MailboxFailure* failure = errors::As<MailboxFailure>(err);
  return failure != nullptr && failure->status != 0;
}

bool mailboxFailureIsFinal(const errors::Error& err) {
  // Tested first because Send returns this error bare, with no MailboxFailure for the status test
  // below to find.
  if (errors::Is(err, ErrMailboxLoginRefused)) return true;
  const MailboxFailure* failure = errors::As<MailboxFailure>(err);
  if (failure == nullptr) return false;
  const long status = failure->status;
  // A 404 is final, while 429, 503 and an unreadable 200 are not.
  return status == 0 || (status >= 400 && status < 500 && status != 429);
}

MailboxAccess mailboxAccess(const std::string& url, const std::string& user, const std::string& password) {
  curl::UserInfo split = curl::SplitUserInfo(url);
  MailboxAccess access{std::move(split.url), {}, {}};
  const bool given = !user.empty();
  const std::string& name = given ? user : split.user;
  const std::string& secret = given ? password : split.password;
  if (!name.empty() || !secret.empty()) access.authorization = curl::BasicAuthorization(name, secret);
  return access;
}

namespace mailboxhttp {

errors::Result<httpclient::Response> Send(const context::Context& ctx, const MailboxAccess& access,
                                          std::string_view method, const std::string& path, size_t cap,
                                          std::string body) {
  auto req = httpclient::NewRequest(ctx, std::string(method), access.base + path, std::move(body));
  if (!req.ok()) {
    return errors::WithDetail(access.masker.Mask(req.error().Message()), std::make_shared<const MailboxFailure>(0));
  }
  req->maxBodyBytes = cap;
  if (!access.authorization.empty()) req->SetHeader("Authorization", access.authorization);
  if (!req->body.empty()) req->SetHeader("Content-Type", "application/json");
  requestsSent.fetch_add(1);
  auto resp = httpclient::Client::Shared().Do(*req);
  // The client's errors may quote the mailbox (a redirect's Location).
  if (!resp.ok()) return access.masker.MaskError(resp.error());
  if (resp->status == 401) return ErrMailboxLoginRefused;
  // A success whose body broke off (the deadline, a dropped connection) is
  // no answer: what arrived may even parse.
  if (resp->bodyErr && resp->status >= 200 && resp->status < 300) return access.masker.MaskError(resp->bodyErr);
  return resp;
}

errors::Result<std::string> Do(const context::Context& ctx, const MailboxAccess& access, std::string_view method,
                               const std::string& path, size_t cap, std::string body) {
  auto resp = Send(ctx, access, method, path, cap, std::move(body));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    const std::string_view body = text::TrimSpace(resp->body);
    std::string message = format::Sprintf("HTTP %d", resp->status);
    if (!body.empty()) message += ": " + text::shown(body, access.masker);
    return mailboxAnswerError(resp->status, std::move(message));
  }
  return std::move(resp->body);
}

errors::Error TooLarge(const errors::Error& err, std::string firstID, int64_t total) {
  std::string why;
  if (const httpclient::BodyTooLarge* big = errors::As<httpclient::BodyTooLarge>(err)) {
    why = format::Sprintf("larger than %d bytes", big->cap);
  } else if (errors::Is(err, jsonrecord::ErrTooManyValues)) {
    why = format::Sprintf("holding more than %d JSON values", jsonrecord::kMaxKeptValues);
  } else {
    return err;
  }
  auto detail = std::make_shared<MailTooLarge>();
  detail->why = std::move(why);
  detail->firstID = std::move(firstID);
  detail->total = total;
  return errors::Annotate(err, std::move(detail));
}

errors::Error TooLargePage(const errors::Error& err, std::string_view body, std::string_view totalKey,
                           std::string_view listKey) {
  const httpclient::BodyTooLarge* big = errors::As<httpclient::BodyTooLarge>(err);
  if (big == nullptr && !errors::Is(err, jsonrecord::ErrTooManyValues)) return err;
  PageHead head = readPageHead(big != nullptr ? std::string_view(big->head) : body, totalKey, listKey);
  return TooLarge(err, std::move(head.firstID), head.total);
}

errors::Error Unreadable(const MailboxAccess& access, const errors::Error& decodeErr) {
  // Wraps the decoder's error, so that ErrTooManyValues stays known.
  return errors::WrapWithDetail(
      "unreadable answer (HTTP 200): " + text::shownError(decodeErr, access.masker).Message(), decodeErr,
      std::make_shared<const MailboxFailure>(200));
}

}  // namespace mailboxhttp

errors::Result<std::unique_ptr<MailboxAPI>> detectMailboxAPI(const context::Context& ctx,
                                                             const MailboxAccess& access) {
  auto resp = mailboxhttp::Send(ctx, access, "GET", "/api/v1/info", kOtherAnswerBytes);
  if (!resp.ok()) {
    // An answer too large to read is an answer all the same, and neither
    // catcher gives one of that size here.
    if (const auto* big = errors::As<httpclient::BodyTooLarge>(resp.error())) {
      return mailboxAnswerError(big->status,
                                format::Sprintf("GET /api/v1/info answered HTTP %d with more than %d bytes: neither "
                                                "MailHog nor Mailpit",
                                                big->status, big->cap));
    }
    return resp.error();
  }
  if (resp->status == 404) return newMailHogAPI(access);
  if (resp->status == 200) {
    auto info = decodeMailpitInfo(resp->body);
    if (info.ok() && !info->Version.empty()) return newMailpitAPI(access);
  }
  return mailboxAnswerError(
      resp->status, format::Sprintf("GET /api/v1/info answered HTTP %d: neither MailHog nor Mailpit", resp->status));
}

}  // namespace brimwell::cmd
