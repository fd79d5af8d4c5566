#include "internal/library/mongo/connect_hint.hpp"

#include <mongoc/mongoc.h>

#include "internal/library/context/context.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/server_error.hpp"
#include "internal/library/mongo/uri_parts.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::mongo {
namespace {

constexpr std::string_view kTimeoutHint =
    "timed out before the store answered, which is not a refused login; check the host, the port and the network";

// Server error codes: AuthenticationFailed, Unauthorized.
constexpr int32_t kAuthenticationFailed = 18;
constexpr int32_t kUnauthorized = 13;

bool isLoginRefused(const StoreError& e) {
  if (e.Domain == MONGOC_ERROR_CLIENT && e.DriverCode == MONGOC_ERROR_CLIENT_AUTHENTICATE) return true;
  return e.Command && e.Command->Code == kAuthenticationFailed;
}

// Code MechanismUnavailable; FerretDB and older servers only say so
// ("Unsupported authentication mechanism \"PLAIN\"").
constexpr int32_t kMechanismUnavailable = 334;

bool isMechanismUnsupported(const StoreError& e, std::string_view message) {
  if (e.Command && e.Command->Code == kMechanismUnavailable) return true;
  const std::string lower = text::ToLower(message);
  if (lower.find("mechanism") == std::string::npos) return false;
  for (std::string_view word : {"unsupported", "not supported", "not enabled", "unavailable"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool isUnauthorized(const StoreError& e) { return e.Command && e.Command->Code == kUnauthorized; }

// The driver reports TLS trouble inside its message: a handshake that failed
// ("TLS handshake failed: certificate verify failed ...") or a TLS state it
// could not set up (a CA file it cannot read).
bool mentionsTLS(const std::string& message) {
  return message.find("TLS") != std::string::npos || message.find("SSL") != std::string::npos;
}

std::string hostList(const mongoc_uri_t* uri) {
  std::string out;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h != nullptr; h = h->next) {
    if (!out.empty()) out.push_back(',');
    out += h->host_and_port;
  }
  return out.empty() ? std::string(mongoc_uri_get_srv_hostname(uri) ? mongoc_uri_get_srv_hostname(uri) : "")
                     : out;
}

std::string loginHint(const mongoc_uri_t* uri) {
  const char* user = mongoc_uri_get_username(uri);
  return format::Sprintf("login refused for user %q with auth source %q; check the user name, the password and "
                         "the auth source",
                         user ? user : "", mongoc_uri_get_auth_source(uri));
}

std::string mechanismHint(const mongoc_uri_t* uri) {
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  if (mechanism == nullptr) {
    return "the store does not support the authentication mechanism the driver chose, which is not a refused "
           "login; give one it supports with authMechanism in -mongo-uri";
  }
  return format::Sprintf("the store does not support the authentication mechanism %q, which is not a refused "
                         "login; give one it supports with authMechanism in -mongo-uri, or leave it out",
                         mechanism);
}

std::string unauthorizedHint(const mongoc_uri_t* uri) {
  const char* user = mongoc_uri_get_username(uri);
  if (user == nullptr) return "the store requires a login and no user was given";
  return format::Sprintf("user %q with auth source %q may not use the database", user,
                         mongoc_uri_get_auth_source(uri));
}

std::string tlsHint(const mongoc_uri_t* uri) {
  const char* ca = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
  if (ca == nullptr) {
    return "TLS failed and no CA file was given, so only the system's CA certificates were trusted; give the CA "
           "file that signed the server's certificate";
  }
  return format::Sprintf("TLS failed with CA file %q; check that the file can be read and holds the CA that "
                         "signed the server's certificate",
                         ca);
}

std::string replicaSetHint(const mongoc_uri_t* uri) {
  return format::Sprintf("replica set %q not found at %s; check the replica-set name and the hosts",
                         mongoc_uri_get_replica_set(uri), hostList(uri));
}

}  // namespace

std::string connectHint(std::string_view uriText, const errors::Error& err) {
  // The driver ends user information at its first "@" or "/": a password
  // written with one makes it read a piece of the password as a host.
  if (std::optional<std::string_view> info = splitConnectionURI(uriText).userInfo;
      info && info->find_first_of("@/") != std::string_view::npos) {
    return "the user name or password in the connection string holds an \"@\" or a \"/\" that is not "
           "percent-encoded, which the driver cannot read: write them as %40 and %2F";
  }
  // A connection or login cut short by the limit fails like a refused login
  // (the driver reports a failed authentication), so the time is asked first.
  const bool timedOut = errors::Is(err, context::ErrDeadlineExceeded);
  const std::string timeoutHint = timedOut ? std::string(kTimeoutHint) : "";
  const StoreError* detail = errors::As<StoreError>(err);
  if (detail == nullptr) return timeoutHint;
  bson_error_t parseError;
  UriHandle uri(mongoc_uri_new_with_error(std::string(uriText).c_str(), &parseError));
  if (!uri) return timeoutHint;
  if (isMechanismUnsupported(*detail, err.Message())) return mechanismHint(uri.get());
  if (isLoginRefused(*detail) && !timedOut) return loginHint(uri.get());
  if (isUnauthorized(*detail)) return unauthorizedHint(uri.get());
  if (detail->Domain == MONGOC_ERROR_SERVER_SELECTION) {
    // What kept every server from being selected says more than the time.
    if (mongoc_uri_get_tls(uri.get()) && mentionsTLS(err.Message())) return tlsHint(uri.get());
    if (mongoc_uri_get_replica_set(uri.get()) != nullptr) return replicaSetHint(uri.get());
  }
  return timeoutHint;
}

errors::Error wrapWithHint(std::string_view prefix, std::string_view uri, const errors::Error& err) {
  // A hint quotes host names as the driver read them, which may hold a piece
  // of a password written with an "@" in it.
  std::string hint = withoutSecrets(connectHint(uri, err), connectionSecrets(uri));
  if (hint.empty()) return format::Errorf("%s%w", prefix, err);
  return format::Errorf("%s%w - %s", prefix, err, hint);
}

}  // namespace brimwell::mongo
