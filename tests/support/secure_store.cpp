/*
 * Reads the secure server's two connection strings from the environment and manages databases and
 * users there. Both listeners are parsed by serverFrom, while the database and user helpers
 * connect through loginClient, which uses the plain listener. Each operation opens its own client
 * and destroys it before returning, so the objects hold no connection between calls. Failures
 * become test failures plus an empty, null, false or -1 result instead of exceptions.
 */
#include "tests/support/secure_store.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <mutex>

namespace brimwell::testsupport {
namespace {

// The driver must be initialised before other use, and call_once keeps that to one run even across
// threads. The empty handler discards the driver's own log lines.
void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  });
}

std::optional<SecureServer> serverFrom(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') {
    ADD_FAILURE() << variable << " is not set: start the server with scripts/mongo-server.sh start secure";
    return std::nullopt;
  }
  initDriver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text, &error);
  if (uri == nullptr) {
    ADD_FAILURE() << variable << " does not parse: " << error.message;
    return std::nullopt;
  }
  SecureServer s;
  s.uri = text;
  const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
  s.host = hosts->host;
  s.port = hosts->port;
  // The driver returns null for a part the URI lacks; the field then stays empty. Each string is
  // copied before the URI that owns it is destroyed.
  if (const char* user = mongoc_uri_get_username(uri)) s.user = user;
  if (const char* password = mongoc_uri_get_password(uri)) s.password = password;
  s.authSource = mongoc_uri_get_auth_source(uri);
  if (const char* ca = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr)) s.caFile = ca;
  mongoc_uri_destroy(uri);
  return s;
}

// A client of the plain listener, or null (with a test failure).
mongoc_client_t* loginClient() {
  std::optional<SecureServer> server = LoginServer();
  if (!server) return nullptr;
  // Creating a client does not contact the server, so a wrong password or a dead listener shows up
  // at the first command.
  mongoc_client_t* client = mongoc_client_new(server->uri.c_str());
  if (client == nullptr) ADD_FAILURE() << "no client for the secure server";
  return client;
}

}  // namespace

std::optional<SecureServer> LoginServer() { return serverFrom("BRIMWELL_TEST_MONGO_LOGIN_URI"); }
std::optional<SecureServer> TLSServer() { return serverFrom("BRIMWELL_TEST_MONGO_TLS_URI"); }

SecureDatabase::~SecureDatabase() {
  mongoc_client_t* client = loginClient();
  if (client == nullptr) return;
  mongoc_database_t* db = mongoc_client_get_database(client, name_.c_str());
  mongoc_database_drop(db, nullptr);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

int64_t SecureDatabase::Count(const std::string& collection) const {
  mongoc_client_t* client = loginClient();
  if (client == nullptr) return -1;
  mongoc_collection_t* coll = mongoc_client_get_collection(client, name_.c_str(), collection.c_str());
  // An empty filter matches every document. BSON_INITIALIZER keeps it on the stack, with nothing
  // to free.
  bson_t filter = BSON_INITIALIZER;
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, &error);
  if (n < 0) ADD_FAILURE() << "counting " << collection << ": " << error.message;
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return n;
}

namespace {

// Runs `command` on the secure server's admin database; false, with a test
// failure, when it fails.
bool runAdminCommand(bson_t* command) {
  mongoc_client_t* client = loginClient();
  if (client == nullptr) return false;
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client, "admin", command, nullptr, nullptr, &error);
  if (!ok) ADD_FAILURE() << "admin command on the secure server: " << error.message;
  mongoc_client_destroy(client);
  return ok;
}

}  // namespace

SecureUser::SecureUser(std::string name, std::string password) : name_(std::move(name)) {
  // The test server grants no roles (it takes only an empty list) and lets
  // every login do everything.
  bson_t* command =
      BCON_NEW("createUser", BCON_UTF8(name_.c_str()), "pwd", BCON_UTF8(password.c_str()), "roles", "[", "]");
  made_ = runAdminCommand(command);
  bson_destroy(command);
}

SecureUser::~SecureUser() {
  // A user that createUser refused, perhaps because the name was taken, is not this object's to
  // drop.
  if (!made_) return;
  bson_t* command = BCON_NEW("dropUser", BCON_UTF8(name_.c_str()));
  runAdminCommand(command);
  bson_destroy(command);
}

}  // namespace brimwell::testsupport
