/*
 * Tests a login by running listCollections on the configured database and looking only at whether
 * the command succeeds; the names in the reply are dropped. CheckAccess builds the connection
 * string, gets the client for it and runs the command through that client.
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
  // The reply goes along with the driver's error, so FromDriver has the server's own answer to
  // work from as well.
  return ok ? errors::Error{} : FromDriver(error, reply.get());
}

}  // namespace

// The null test must precede every use of config. An empty Database returns success before the
// connection string is built, so errors in the other settings go unreported in that case.
errors::Error CheckAccess(const context::Context& ctx, const Conf* config) {
  if (config == nullptr) return ErrConfigNil;
  if (config->Database.empty()) return {};
  errors::Result<std::string> uri = buildConnectionURI(*config);
  if (!uri.ok()) return uri.error();
  errors::Result<std::shared_ptr<Client>> client = Client::ForURI(ctx, *uri, {InitMongoOptions(*config)});
  // A failure to get the client and a failure of the command end up in the same variable, so both
  // get the prefix and hint below. An error from building the string returns earlier as it is,
  // because the hint needs that string.
  errors::Error err = client.ok() ? (*client)->Run(ctx,
                                                   [&](mongoc_client_t* c, context::Clock::time_point) {
                                                     return listCollectionNames(c, config->Database);
                                                   })
                                  : client.error();
  if (!err) return {};
  return wrapWithHint("mongo: check access: ", *uri, err);
}

}  // namespace brimwell::mongo
