#include "internal/library/mongo/connect_hint.hpp"

#include <mongoc/mongoc.h>

#include "internal/library/format/format.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/server_error.hpp"

namespace brimwell::mongo {
namespace {

// Server error codes: AuthenticationFailed, Unauthorized.
constexpr int32_t kAuthenticationFailed = 18;
constexpr int32_t kUnauthorized = 13;

bool isLoginRefused(const StoreError& e) {
  if (e.Domain == MONGOC_ERROR_CLIENT && e.DriverCode == MONGOC_ERROR_CLIENT_AUTHENTICATE) return true;
  return e.Command && e.Command->Code == kAuthenticationFailed;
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
  const StoreError* detail = errors::As<StoreError>(err);
  if (detail == nullptr) return "";
  bson_error_t parseError;
  UriHandle uri(mongoc_uri_new_with_error(std::string(uriText).c_str(), &parseError));
  if (!uri) return "";
  if (isLoginRefused(*detail)) return loginHint(uri.get());
  if (isUnauthorized(*detail)) return unauthorizedHint(uri.get());
  if (detail->Domain != MONGOC_ERROR_SERVER_SELECTION) return "";
  if (mongoc_uri_get_tls(uri.get()) && mentionsTLS(err.Message())) return tlsHint(uri.get());
  if (mongoc_uri_get_replica_set(uri.get()) != nullptr) return replicaSetHint(uri.get());
  return "";
}

errors::Error wrapWithHint(std::string_view prefix, std::string_view uri, const errors::Error& err) {
  std::string hint = connectHint(uri, err);
  if (hint.empty()) return format::Errorf("%s%w", prefix, err);
  return format::Errorf("%s%w - %s", prefix, err, hint);
}

}  // namespace brimwell::mongo
