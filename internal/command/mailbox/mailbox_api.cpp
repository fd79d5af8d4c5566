#include "internal/command/mailbox/mailbox_api.hpp"

#include "internal/command/mailbox/mailbox_json.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/base64.hpp"
#include "internal/library/text/outside_text.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {

const errors::Error ErrMailboxLoginRefused = errors::New("the mailbox refused the login (HTTP 401)");

MailboxAccess mailboxAccess(const std::string& url, const std::string& user, const std::string& password) {
  curl::UserInfo split = curl::SplitUserInfo(url);
  MailboxAccess access{std::move(split.url), {}};
  const bool given = !user.empty();
  const std::string& name = given ? user : split.user;
  const std::string& secret = given ? password : split.password;
  if (!name.empty() || !secret.empty()) access.authorization = "Basic " + text::EncodeBase64(name + ":" + secret);
  return access;
}

namespace mailboxhttp {

errors::Result<httpclient::Response> Send(const context::Context& ctx, const MailboxAccess& access,
                                          std::string_view method, const std::string& path, std::string body) {
  auto req = httpclient::NewRequest(ctx, std::string(method), access.base + path, std::move(body));
  if (!req.ok()) return req.error();
  if (!access.authorization.empty()) req->SetHeader("Authorization", access.authorization);
  if (!req->body.empty()) req->SetHeader("Content-Type", "application/json");
  auto resp = httpclient::Client::Shared().Do(*req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 401) return ErrMailboxLoginRefused;
  return resp;
}

errors::Result<std::string> Do(const context::Context& ctx, const MailboxAccess& access, std::string_view method,
                               const std::string& path, std::string body) {
  auto resp = Send(ctx, access, method, path, std::move(body));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return format::Errorf("HTTP %d: %s", resp->status, text::shown(text::TrimSpace(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace mailboxhttp

errors::Result<std::unique_ptr<MailboxAPI>> detectMailboxAPI(const context::Context& ctx,
                                                             const MailboxAccess& access) {
  auto resp = mailboxhttp::Send(ctx, access, "GET", "/api/v1/info");
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return newMailHogAPI(access);
  if (resp->status == 200) {
    auto info = decodeMailpitInfo(resp->body);
    if (info.ok() && !info->Version.empty()) return newMailpitAPI(access);
  }
  return format::Errorf("GET /api/v1/info answered HTTP %d: neither MailHog nor Mailpit", resp->status);
}

}  // namespace brimwell::cmd
