#include "internal/library/mongo/uri.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/library/curl/escape.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::mongo {

const errors::Error ErrHostRequired = errors::New("mongo: host is required");

namespace {

constexpr std::string_view kMask = "*****";

bool isAlnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }
bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
bool isHex(char c) { return text::HexValue(c) >= 0; }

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

// ---- URL parsing, as far as masking needs it ----

// "%" followed by two hex digits everywhere in `text`.
bool validEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> unescape(std::string_view text) {
  if (!validEscapes(text)) return std::nullopt;
  return curl::Unescape(text);
}

bool validUserInfo(std::string_view text) {
  for (unsigned char c : text) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!text::IsDigit(static_cast<char>(c))) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      // Only an escaped "%" or a byte of a multi-byte character may be escaped in a host.
      if (text::HexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (c < 0x80 && !isHostByte(c)) {
      return false;
    }
  }
  return true;
}

// The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
std::optional<size_t> schemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalpha(c) && c < 0x80) continue;
    if (text::IsDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':' && i > 0) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

struct ParsedUserInfo {
  std::string scheme;          // lower case
  std::string user;            // decoded
  bool hasPassword = false;
  std::string_view afterUser;  // from the "@" to the end, as written
};

// Parses `uri` as a URL. nullopt when it is not one; a value with an empty
// afterUser when it is one without user information.
std::optional<ParsedUserInfo> parseUserInfo(std::string_view uri) {
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = uri;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  std::optional<size_t> schemeLen = schemeLength(rest);
  if (!schemeLen) return std::nullopt;
  ParsedUserInfo parsed;
  parsed.scheme = text::ToLower(rest.substr(0, *schemeLen));
  rest = rest.substr(*schemeLen + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) != "//" || rest.substr(0, 3) == "///") {
    if (!validEscapes(rest)) return std::nullopt;
    return parsed;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !validEscapes(rest.substr(slash))) return std::nullopt;
  size_t at = authority.rfind('@');
  if (!validHost(at == std::string_view::npos ? authority : authority.substr(at + 1))) return std::nullopt;
  if (at == std::string_view::npos) return parsed;

  std::string_view info = authority.substr(0, at);
  if (!validUserInfo(info)) return std::nullopt;
  size_t colon = info.find(':');
  std::optional<std::string> user = unescape(info.substr(0, colon));
  if (!user) return std::nullopt;
  if (colon != std::string_view::npos && !unescape(info.substr(colon + 1))) return std::nullopt;
  parsed.user = std::move(*user);
  parsed.hasPassword = colon != std::string_view::npos;
  size_t atInURI = static_cast<size_t>(authority.data() - uri.data()) + at;
  parsed.afterUser = uri.substr(atInURI);
  return parsed;
}

// Masking for text that is not a URL: everything after the first ":" of the
// user information goes.
std::string redactUnparsed(std::string_view uri) {
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  size_t start = sep + 3;
  size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  size_t colon = uri.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out.append(kMask).append(uri.substr(at));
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
  std::optional<ParsedUserInfo> parsed = parseUserInfo(uri);
  if (!parsed) return redactUnparsed(uri);
  if (!parsed->hasPassword) return std::string(uri);
  std::string out = parsed->scheme + "://";
  out.append(encodeUserInfo(parsed->user)).append(":").append(encodeUserInfo(kMask));
  out.append(parsed->afterUser);
  return out;
}

}  // namespace brimwell::mongo
