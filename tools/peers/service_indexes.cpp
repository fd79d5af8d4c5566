/*
 * Builds store settings from a connection string, then runs five index migrations in turn, each on
 * its own collection, all under one shared 20-second deadline. The first error stops the run and
 * is returned; an empty error means that all five succeeded. For that time the logger's sink is
 * replaced, and leaving the function puts the earlier one back.
 */
#include "tools/peers/service_indexes.hpp"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/library/context/context.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/model/member/repository/tenant_mongo.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"

namespace brimwell::peers {
namespace {

// Sends every log line to standard error while it lives: the peers' standard
// output carries only their "ready" line, which callers wait for.
class LogToStderr {
 public:
  LogToStderr()
      : previous_(logger::SetSink([](logger::Level, std::string_view line) {
          logger::WriteLocked(STDERR_FILENO, line);
        })) {}
  ~LogToStderr() { logger::SetSink(std::move(previous_)); }
  // A copy would put the earlier sink back a second time, at the wrong moment.
  LogToStderr(const LogToStderr&) = delete;
  LogToStderr& operator=(const LogToStderr&) = delete;

 private:
  logger::Sink previous_;
};

// The store settings for the first host of `uri`.
errors::Result<mongo::Conf> ConfFromURI(const std::string& uri, const std::string& db) {
  bson_error_t error;
  mongo::UriHandle parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) return format::Errorf("bad MongoDB URI: %s", error.message);
  mongo::Conf conf;
  const mongoc_host_list_t* host = mongoc_uri_get_hosts(parsed.get());
  conf.Host = host->host_and_port;
  if (const char* user = mongoc_uri_get_username(parsed.get())) conf.User = user;
  if (const char* password = mongoc_uri_get_password(parsed.get())) conf.Password = password;
  conf.Database = db;
  return conf;
}

}  // namespace

errors::Error CreateServiceIndexes(const std::string& uri, const std::string& db) {
  auto conf = ConfFromURI(uri, db);
  if (!conf.ok()) return conf.error();
  // Declared before the migrations run, so that lines logged while opening a collection are
  // redirected too.
  LogToStderr quiet;
  // The lambdas below capture a plain reference: clang 14 refuses to capture a structured binding.
  auto [timed, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(20));
  const context::Context& ctx = timed;
  const mongo::Conf* c = &*conf;
  // Each collection is opened inside its lambda, so after a failure the later ones are not opened
  // at all.
  const std::function<errors::Error()> migrations[] = {
      [&] { return member::repository::tenantRepository(mongo::MustOpenDocumentDB(c, "tenants")).Index20260520001UP(ctx); },
      [&] { return permission::repository::permissionRepository(mongo::MustOpenDocumentDB(c, "permissions")).Index20260521001UP(ctx); },
      [&] { return permission::repository::roleRepository(mongo::MustOpenDocumentDB(c, "roles")).Index20260521001UP(ctx); },
      [&] { return permission::repository::rolePermissionRepository(mongo::MustOpenDocumentDB(c, "role_permissions")).Index20260521001UP(ctx); },
      [&] { return permission::repository::userRoleRepository(mongo::MustOpenDocumentDB(c, "user_roles")).Index20260521001UP(ctx); },
  };
  errors::Error result;
  for (const auto& migrate : migrations) {
    // Leaves the loop rather than the function, so that cancel() runs on both paths.
    if ((result = migrate())) break;
  }
  cancel();
  return result;
}

}  // namespace brimwell::peers
