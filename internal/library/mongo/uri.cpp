#include "internal/library/mongo/uri.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/library/curl/escape.hpp"
#include "internal/library/mongo/uri_parts.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::mongo {

const errors::Error ErrHostRequired = errors::New("mongo: host is required");

namespace {

constexpr std::string_view kMask = "*****";

bool isAlnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }
bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(text::kUpperHexDigits[c >> 4]);
  out.push_back(text::kUpperHexDigits[c & 0x0F]);
}

template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// URL user information: unreserved bytes and the sub-delimiters that carry no
// meaning there stay; ":", "@", "/", "?" and everything else are escaped.
std::string encodeUserInfo(std::string_view text) {
  return percentEncode(text, [](unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
      case '$': case '&': case '+': case ',': case ';': case '=':
        return true;
      default:
        return false;
    }
  });
}

// Bytes a URL host may hold as they are (names, IPv6 brackets, ports).
bool isHostByte(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

std::string hostPart(const Conf& c) {
  std::string host = percentEncode(c.Host, isHostByte);
  if (c.Port > 0 && !hostHasPort(c.Host)) host.append(":").append(std::to_string(c.Port));
  return host;
}

std::string optionsPart(const Conf& c) {
  // Already in byte order of their keys.
  std::vector<std::pair<std::string_view, std::string>> options;
  if (!c.AuthSource.empty()) options.emplace_back("authSource", c.AuthSource);
  if (!c.ReplicaName.empty()) options.emplace_back("replicaSet", c.ReplicaName);
  if (c.TLS) options.emplace_back("tls", "true");
  if (!c.TLSCAFile.empty()) options.emplace_back("tlsCAFile", c.TLSCAFile);
  std::string out;
  for (const auto& [key, value] : options) {
    if (!out.empty()) out.push_back('&');
    // A blank as "%20", not "+": the driver reads option values with "%"
    // escapes only, so "+" would stay a plus.
    out.append(key).append("=").append(curl::Escape(value));
  }
  return out;
}

// The user information with everything after its first ":" masked. A user
// name whose escapes decode is encoded again and the mask written encoded
// too ("%2A%2A%2A%2A%2A"); otherwise both stay plain.
std::string maskedUserInfo(std::string_view info) {
  const size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(info);
  const std::string_view user = info.substr(0, colon);
  std::optional<std::string> decoded = percentDecoded(user);
  if (!decoded) return std::string(user).append(":").append(kMask);
  return encodeUserInfo(*decoded).append(":").append(encodeUserInfo(kMask));
}

// `tail` with the value of every secret option shown as "*****".
std::string maskedOptions(std::string_view tail) {
  const std::vector<std::string_view> items = optionItems(tail);
  if (items.empty()) return std::string(tail);
  std::string out(tail.substr(0, tail.find('?') + 1));
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('&');
    const size_t eq = items[i].find('=');
    if (eq != std::string_view::npos && isSecretOption(items[i].substr(0, eq))) {
      out.append(items[i].substr(0, eq + 1)).append(kMask);
    } else {
      out.append(items[i]);
    }
  }
  return out;
}

}  // namespace

bool hostHasPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t nameStart = 0;
  size_t nameEnd = colon;
  size_t afterName = 0;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    nameStart = 1;
    nameEnd = close;
    afterName = close + 1;
  } else if (host.substr(0, colon).find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address
  }
  if (host.find('[', nameStart) != std::string_view::npos) return false;
  if (host.find(']', afterName) != std::string_view::npos) return false;
  return nameEnd > nameStart;
}

errors::Result<std::string> buildConnectionURI(const Conf& c) {
  if (!c.URI.empty()) return c.URI;
  std::string uri = c.Schema.empty() ? "mongodb" : c.Schema;
  if (c.Host.empty()) return ErrHostRequired;
  uri += "://";
  if (!c.User.empty()) {
    uri.append(encodeUserInfo(c.User)).append(":").append(encodeUserInfo(c.Password)).append("@");
  }
  uri += hostPart(c);
  if (std::string options = optionsPart(c); !options.empty()) uri.append("/?").append(options);
  return uri;
}

std::string redactConnectionURI(std::string_view uri) {
  const URIParts parts = splitConnectionURI(uri);
  std::string out(parts.head);
  if (parts.userInfo) out.append(maskedUserInfo(*parts.userInfo)).append("@");
  out.append(parts.hosts);
  out.append(maskedOptions(parts.tail));
  return out;
}

}  // namespace brimwell::mongo
