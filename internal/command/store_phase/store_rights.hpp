// The rights that the store phase needs on its collections, and the check
// of a login's privileges against them, read without a write.
#pragma once

#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// The actions a run takes on one collection.
struct CollectionRights {
  std::string collection;
  std::vector<std::string> actions;  // the server's action names: "find", "insert", "update", "remove"
};

// What a full run does: finds on "tenants" (when it looks the tenant up),
// and finds, inserts, updates and removes on the store phase's collections
// and the seed lock's.
std::vector<CollectionRights> fullRunRights(bool lookUpTenant);

// "COLLECTION: ACTION, ACTION" for each collection of `needs` on which
// `login` lacks an action in `database`, in the order of `needs`. A
// privilege on the database (an empty collection), on every database (an
// empty db) or on any resource covers the collection; a cluster privilege
// covers none.
std::vector<std::string> missingRights(const mongo::LoginPrivileges& login, const std::string& database,
                                       const std::vector<CollectionRights>& needs);

// Reads the login's privileges (mongo::ReadPrivileges) and checks them
// against `needs` on conf.Database. Returns what the check could tell:
// "login U holds the rights a run needs on its N collections", "no
// login: the server decides the rights", or "the server does not list the
// login's privileges: rights not checked"; a server that does not know the
// command counts as the last. Fails with "the login U may not: %s" naming
// each collection's missing actions ("; " between them), or with the
// store's error.
errors::Result<std::string> checkRights(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::vector<CollectionRights>& needs);

}  // namespace brimwell::cmd
