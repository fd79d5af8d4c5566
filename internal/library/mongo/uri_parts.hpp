// Reading a connection string for what the store layer may show of it:
// where its user information ends, which of its texts are secrets, and
// which of its options turn TLS checks off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/errors.hpp"

namespace brimwell::mongo {

// A connection string cut into consecutive spans of it.
struct URIParts {
  std::string_view head;                     // the scheme and "://"; empty when there is none
  std::optional<std::string_view> userInfo;  // up to the "@" that ends it, without that "@"
  std::string_view hosts;                    // the host list, up to a "/", a "?" or the end
  std::string_view tail;                     // the rest: "/", the database, "?" and the options
};

// Where the parts of `uri` lie. What follows the user information must read
// as a host list (only the bytes of host names, ports, brackets, escapes and
// commas, up to a "/", a "?" or the end), then an optional database name and
// options, with no "@" in the database name or in an option's name. When the
// driver accepts `uri` and its reading (user information up to the first
// "@", or none) leaves such a rest, that is the split. Otherwise the user
// information ends at the last "@" that leaves one, or at the last "@" when
// none does. So a password written with "?", "#", "/" or "@" in it stays
// inside the user information, and an "@" in an option's value
// (appname=load@test) stays an option's.
URIParts splitConnectionURI(std::string_view uri);

// The options in a URIParts::tail as written, each "name=value" (or a bare
// word), in order; empty when the tail has no "?".
std::vector<std::string_view> optionItems(std::string_view tail);

// True for an option whose value is a secret: tlsCertificateKeyFilePassword,
// authMechanismProperties (which may carry a session token), and any option
// whose name holds "password", "token" or "secret", in any case.
bool isSecretOption(std::string_view name);

// `text` with its %XX escapes decoded; nullopt when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text);

// The shortest piece of a connection string's secret that its messages mask
// (connectionSecrets, withoutSecrets): shorter ones stand inside the
// driver's own words.
inline constexpr size_t kShortestConnectionSecret = 4;

// The texts of `uri` that no message may show: the password as written and
// decoded, the password as the driver reads it, the pieces of either that a
// message could quote apart (cut at "@", "/", "?", "#", "," and ":"; those
// of 4 bytes or more), and the values of the secret options, written and
// decoded, with their pieces. Empty when `uri` holds no secret.
std::vector<std::string> connectionSecrets(std::string_view uri);

// `text` with `secrets` masked out as "******", matched in any case
// (text::Masker), those of kShortestConnectionSecret bytes or more.
std::string withoutSecrets(std::string_view text, const std::vector<std::string>& secrets);

// `err` with its message masked as above: the very same error when nothing
// had to change, else a new one with the masked message that wraps `err`.
errors::Error withoutSecrets(const errors::Error& err, const std::vector<std::string>& secrets);

// The options of `uri`, by their names in the driver's spelling, that turn
// the checks of the server's certificate or host name off on a TLS
// connection: tlsInsecure, tlsAllowInvalidCertificates and
// tlsAllowInvalidHostnames (their ssl… aliases included) when true, in that
// order. Empty when `uri` asks for no TLS or does not parse.
std::vector<std::string> insecureTLSOptions(std::string_view uri);

}  // namespace brimwell::mongo
