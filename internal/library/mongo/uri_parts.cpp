#include "internal/library/mongo/uri_parts.hpp"

#include <mongoc/mongoc.h>

#include <cctype>
#include <set>

#include "internal/library/curl/escape.hpp"
#include "internal/library/mongo/driver.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/text/mask.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::mongo {

namespace {

// The mask of a secret inside a message, as opposed to the one that stands
// for the password in a connection string.

// Pieces shorter than this tell little of a secret, and masking them would
// garble messages (port numbers, short host names).
constexpr size_t kMinPieceBytes = kShortestConnectionSecret;

UriHandle parsedByDriver(std::string_view uri) {
  initDriver();
  bson_error_t error;
  return UriHandle(mongoc_uri_new_with_error(std::string(uri).c_str(), &error));
}

bool isHostListByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view(".-_~:,[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host list that starts `text`: up to a "/", a "?" or the end.
std::string_view leadingHosts(std::string_view text) { return text.substr(0, text.find_first_of("/?")); }

// True when `text` reads as what follows the user information: a host list
// of host bytes only, then optionally "/" and a database name and "?" and
// options, with no "@" in the database name or in an option's name (an
// option's value may hold one: appname=load@test).
bool readsAsHostsAndOptions(std::string_view text) {
  const std::string_view hosts = leadingHosts(text);
  if (hosts.empty()) return false;
  for (unsigned char c : hosts) {
    if (!isHostListByte(c)) return false;
  }
  std::string_view rest = text.substr(hosts.size());
  if (!rest.empty() && rest.front() == '/') {
    const std::string_view database = rest.substr(1, rest.find('?') - 1);
    if (database.find('@') != std::string_view::npos) return false;
  }
  for (std::string_view item : optionItems(rest)) {
    if (item.substr(0, item.find('=')).find('@') != std::string_view::npos) return false;
  }
  return true;
}

// Position in `rest` (the text after "://") of the "@" that ends the user
// information, by the rules of splitConnectionURI; `parsed` is the driver's
// reading, null when it refused the string.
std::optional<size_t> userInfoEnd(const mongoc_uri_t* parsed, std::string_view rest) {
  const size_t firstAt = rest.find('@');
  if (firstAt == std::string_view::npos) return std::nullopt;
  if (parsed != nullptr) {
    if (mongoc_uri_get_username(parsed) == nullptr) {
      if (readsAsHostsAndOptions(rest)) return std::nullopt;
    } else if (readsAsHostsAndOptions(rest.substr(firstAt + 1))) {
      return firstAt;
    }
  }
  const size_t lastAt = rest.rfind('@');
  for (size_t at = lastAt; at != std::string_view::npos;) {
    if (readsAsHostsAndOptions(rest.substr(at + 1))) return at;
    at = at == 0 ? std::string_view::npos : rest.rfind('@', at - 1);
  }
  return lastAt;
}

// A set of secret texts: each with its decoded form and its pieces.
class SecretSet {
 public:
  void AddWithPieces(std::string_view secret) {
    add(secret);
    std::string_view rest = secret;
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, rest.find_first_of("@/?#,:"));
      rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
      if (piece.size() >= kMinPieceBytes) add(piece);
    }
  }
  std::vector<std::string> List() const { return {texts_.begin(), texts_.end()}; }

 private:
  void add(std::string_view text) {
    if (text.empty()) return;
    texts_.emplace(text);
    if (std::optional<std::string> decoded = percentDecoded(text); decoded && !decoded->empty()) {
      texts_.insert(std::move(*decoded));
    }
  }
  std::set<std::string> texts_;
};

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || text::HexValue(text[i + 1]) < 0 || text::HexValue(text[i + 2]) < 0) {
      return std::nullopt;
    }
    i += 2;
  }
  return curl::Unescape(text);
}

URIParts splitConnectionURI(std::string_view uri) {
  URIParts parts;
  const size_t sep = uri.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  parts.head = uri.substr(0, start);
  std::string_view rest = uri.substr(start);
  const UriHandle driverReading = parsedByDriver(uri);
  if (std::optional<size_t> at = userInfoEnd(driverReading.get(), rest)) {
    parts.userInfo = rest.substr(0, *at);
    rest.remove_prefix(*at + 1);
  }
  parts.hosts = leadingHosts(rest);
  parts.tail = rest.substr(parts.hosts.size());
  return parts;
}

std::vector<std::string_view> optionItems(std::string_view tail) {
  std::vector<std::string_view> items;
  const size_t q = tail.find('?');
  if (q == std::string_view::npos) return items;
  std::string_view options = tail.substr(q + 1);
  for (;;) {
    const std::string_view item = options.substr(0, options.find('&'));
    items.push_back(item);
    if (item.size() == options.size()) return items;
    options.remove_prefix(item.size() + 1);
  }
}

bool isSecretOption(std::string_view name) {
  const std::string lower = text::ToLower(name);
  if (lower == "tlscertificatekeyfilepassword" || lower == "authmechanismproperties") return true;
  for (std::string_view word : {"password", "token", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> connectionSecrets(std::string_view uri) {
  SecretSet secrets;
  const URIParts parts = splitConnectionURI(uri);
  if (parts.userInfo) {
    if (size_t colon = parts.userInfo->find(':'); colon != std::string_view::npos) {
      secrets.AddWithPieces(parts.userInfo->substr(colon + 1));
    }
  }
  if (UriHandle parsed = parsedByDriver(uri)) {
    if (const char* password = mongoc_uri_get_password(parsed.get())) secrets.AddWithPieces(password);
  }
  for (std::string_view item : optionItems(parts.tail)) {
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && isSecretOption(item.substr(0, eq))) {
      secrets.AddWithPieces(item.substr(eq + 1));
    }
  }
  return secrets.List();
}

std::string withoutSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  return text::Masker(secrets, kShortestConnectionSecret).Mask(text);
}

errors::Error withoutSecrets(const errors::Error& err, const std::vector<std::string>& secrets) {
  return text::Masker(secrets, kShortestConnectionSecret).MaskError(err);
}

std::vector<std::string> insecureTLSOptions(std::string_view uri) {
  std::vector<std::string> off;
  UriHandle parsed = parsedByDriver(uri);
  if (!parsed || !mongoc_uri_get_tls(parsed.get())) return off;
  // The driver's constants are the lower-case keys it stores.
  const std::pair<const char*, const char*> options[] = {
      {MONGOC_URI_TLSINSECURE, "tlsInsecure"},
      {MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, "tlsAllowInvalidCertificates"},
      {MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, "tlsAllowInvalidHostnames"},
  };
  for (const auto& [key, name] : options) {
    if (mongoc_uri_get_option_as_bool(parsed.get(), key, false)) off.emplace_back(name);
  }
  return off;
}

}  // namespace brimwell::mongo
