#include "internal/library/curl/userinfo.hpp"

#include "internal/library/curl/handle.hpp"
#include "internal/library/text/base64.hpp"

namespace brimwell::curl {
namespace {

// The part `which` of `h`, percent-decoded; empty when absent.
std::string part(CURLU* h, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, CURLU_URLDECODE) != CURLUE_OK) return {};
  Text owned(text);
  return owned.get();
}

}  // namespace

UserInfo SplitUserInfo(const std::string& url) {
  UserInfo out{url, {}, {}};
  UrlHandle h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  std::string user = part(h.get(), CURLUPART_USER);
  std::string password = part(h.get(), CURLUPART_PASSWORD);
  if (user.empty() && password.empty()) return out;
  if (curl_url_set(h.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
    return out;
  }
  char* text = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return out;
  Text clean(text);
  out.url = clean.get();
  // The parser writes an empty path as "/"; callers append paths that begin with one.
  if (!out.url.empty() && out.url.back() == '/' && url.back() != '/') out.url.pop_back();
  out.user = std::move(user);
  out.password = std::move(password);
  return out;
}

std::string WrittenPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::string_view rest = url.substr(scheme + 3);
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view info = rest.substr(0, at);
  const size_t colon = info.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(info.substr(colon + 1));
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string login(user);
  login.append(":").append(password);
  return "Basic " + text::EncodeBase64(login);
}

}  // namespace brimwell::curl
