/*
 * Sends the server two questions about the login in a Conf: can it list the collections of the
 * configured database, and who is it and what may it do. Both entry points build the connection
 * URI, take the shared Client for it and send one command inside Client::Run, which lends a pooled
 * driver client and sets the thread's deadline. The access check keeps only success or failure,
 * while the privilege query walks the BSON reply into plain structs. Errors that come after the
 * URI is built go through wrapWithHint.
 */
#include "internal/library/mongo/access.hpp"

#include <mongoc/mongoc.h>

#include <string>

#include "internal/library/mongo/client.hpp"
#include "internal/library/mongo/connect_hint.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/server_error.hpp"
#include "internal/library/mongo/uri.hpp"

namespace brimwell::mongo {
namespace {

// The names in the reply are dropped, so a database with no collections passes as long as the
// command succeeds.
errors::Error listCollectionNames(mongoc_client_t* client, const std::string& database) {
  // authorizedCollections lets a login without the listCollections privilege
  // through, as long as it is a login.
  Document command = Document::Adopt(BCON_NEW("listCollections", BCON_INT32(1), "nameOnly", BCON_BOOL(true),
                                              "authorizedCollections", BCON_BOOL(true)));
  ReadPrefsHandle primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  bson_error_t error;
  StackDocument reply;
  bool ok =
      mongoc_client_command_simple(client, database.c_str(), command.get(), primary.get(), reply.get(), &error);
  return ok ? errors::Error{} : FromDriver(error, reply.get());
}

// The strings of the array at `iter`.
std::vector<std::string> strings(bson_iter_t* iter) {
  std::vector<std::string> out;
  bson_iter_t each;
  // The type check comes first because bson_iter_recurse would also enter a plain document.
  if (!BSON_ITER_HOLDS_ARRAY(iter) || !bson_iter_recurse(iter, &each)) return out;
  while (bson_iter_next(&each)) {
    if (BSON_ITER_HOLDS_UTF8(&each)) out.emplace_back(bson_iter_utf8(&each, nullptr));
  }
  return out;
}

// Fields may come in either order; missing or mistyped ones leave the defaults, and unknown keys
// are skipped.
Privilege privilegeOf(bson_iter_t* entry) {
  Privilege p;
  bson_iter_t field;
  if (!bson_iter_recurse(entry, &field)) return p;
  while (bson_iter_next(&field)) {
    const std::string_view key = bson_iter_key(&field);
    if (key == "actions") {
      p.actions = strings(&field);
    } else if (key == "resource" && BSON_ITER_HOLDS_DOCUMENT(&field)) {
      bson_iter_t r;
      if (!bson_iter_recurse(&field, &r)) continue;
      while (bson_iter_next(&r)) {
        const std::string_view name = bson_iter_key(&r);
        if (name == "db" && BSON_ITER_HOLDS_UTF8(&r)) p.db = bson_iter_utf8(&r, nullptr);
        if (name == "collection" && BSON_ITER_HOLDS_UTF8(&r)) p.collection = bson_iter_utf8(&r, nullptr);
        // bson_iter_as_bool also converts numbers, so a server that sends 1 instead of true is
        // understood.
        if (name == "anyResource") p.anyResource = bson_iter_as_bool(&r);
        if (name == "cluster") p.cluster = bson_iter_as_bool(&r);
      }
    }
  }
  return p;
}

LoginPrivileges privilegesOf(const bson_t* reply) {
  LoginPrivileges out;
  bson_iter_t iter;
  bson_iter_t list;
  if (bson_iter_init(&iter, reply) && bson_iter_find_descendant(&iter, "authInfo.authenticatedUsers", &list) &&
      BSON_ITER_HOLDS_ARRAY(&list)) {
    bson_iter_t each;
    if (bson_iter_recurse(&list, &each)) {
      while (bson_iter_next(&each)) {
        bson_iter_t user;
        bson_iter_t db;
        std::string name;
        // bson_iter_find only moves forward, so "user" and "db" are each searched from a fresh
        // iterator and their order does not matter. {user: "ann", db: "admin"} becomes
        // "ann@admin".
        if (bson_iter_recurse(&each, &user) && bson_iter_find(&user, "user") && BSON_ITER_HOLDS_UTF8(&user)) {
          name = bson_iter_utf8(&user, nullptr);
        }
        if (bson_iter_recurse(&each, &db) && bson_iter_find(&db, "db") && BSON_ITER_HOLDS_UTF8(&db)) {
          name += std::string("@") + bson_iter_utf8(&db, nullptr);
        }
        out.users.push_back(std::move(name));
      }
    }
  }
  // The search above has moved iter, so it is set back to the start of the reply.
  if (bson_iter_init(&iter, reply) && bson_iter_find_descendant(&iter, "authInfo.authenticatedUserPrivileges", &list) &&
      BSON_ITER_HOLDS_ARRAY(&list)) {
    // Set before the elements are read, so an empty array gives listed true with no privileges,
    // unlike a reply without the array.
    out.listed = true;
    bson_iter_t each;
    if (bson_iter_recurse(&list, &each)) {
      while (bson_iter_next(&each)) {
        if (BSON_ITER_HOLDS_DOCUMENT(&each)) out.privileges.push_back(privilegeOf(&each));
      }
    }
  }
  return out;
}

}  // namespace

errors::Result<LoginPrivileges> ReadPrivileges(const context::Context& ctx, const Conf* config) {
  if (config == nullptr) return ErrConfigNil;
  // A failure here goes back without prefix or hint, as there is no URI yet for wrapWithHint.
  errors::Result<std::string> uri = buildConnectionURI(*config);
  if (!uri.ok()) return uri.error();
  errors::Result<std::shared_ptr<Client>> client = Client::ForURI(ctx, *uri, {InitMongoOptions(*config)});
  if (!client.ok()) return wrapWithHint("mongo: connection status: ", *uri, client.error());
  LoginPrivileges privileges;
  // Run calls the lambda before it returns, so capturing privileges by reference is sound.
  errors::Error err = (*client)->Run(ctx, [&](mongoc_client_t* c, context::Clock::time_point) {
    Document command = Document::Adopt(BCON_NEW("connectionStatus", BCON_INT32(1), "showPrivileges", BCON_BOOL(true)));
    ReadPrefsHandle primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    bson_error_t error;
    StackDocument reply;
    if (!mongoc_client_command_simple(c, "admin", command.get(), primary.get(), reply.get(), &error)) {
      return FromDriver(error, reply.get());
    }
    privileges = privilegesOf(reply.get());
    return errors::Error{};
  });
  if (err) return wrapWithHint("mongo: connection status: ", *uri, err);
  return privileges;
}

errors::Error CheckAccess(const context::Context& ctx, const Conf* config) {
  if (config == nullptr) return ErrConfigNil;
  // Returns before the URI is built, so neither the connection string nor the login is tested.
  if (config->Database.empty()) return {};
  errors::Result<std::string> uri = buildConnectionURI(*config);
  if (!uri.ok()) return uri.error();
  errors::Result<std::shared_ptr<Client>> client = Client::ForURI(ctx, *uri, {InitMongoOptions(*config)});
  // Creating a client already sends a ping, so a refused login can surface from ForURI; both
  // failures meet in err and get the same prefix.
  errors::Error err = client.ok() ? (*client)->Run(ctx,
                                                   [&](mongoc_client_t* c, context::Clock::time_point) {
                                                     return listCollectionNames(c, config->Database);
                                                   })
                                  : client.error();
  if (!err) return {};
  return wrapWithHint("mongo: check access: ", *uri, err);
}

}  // namespace brimwell::mongo
