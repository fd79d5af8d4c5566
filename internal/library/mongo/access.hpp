// A check that the store accepts the settings' login for their database.
#pragma once

#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::mongo {

// Asks the store, through the client of config's connection string (the one
// a handle opened before, or a new one), to list the collection names of
// config->Database that the login may use. A server answers a ping without a
// login, so this is what tells a store that requires one apart. Nothing is
// logged. Fails with "mongo: check access: %w", followed by " - " and what to
// check when connectHint has something to say; ErrConfigNil without config.
// Succeeds at once when Database is empty.
errors::Error CheckAccess(const context::Context& ctx, const Conf* config);

// One privilege of a login: the actions it may take on a resource. An empty
// db or collection stands for every one (as the server writes it).
struct Privilege {
  std::string db;
  std::string collection;
  bool anyResource = false;  // {anyResource: true}
  bool cluster = false;      // {cluster: true}: no collection's
  std::vector<std::string> actions;
};

// What the server says of the connection's login.
struct LoginPrivileges {
  std::vector<std::string> users;  // "user@db" of each authenticated user; empty without a login
  bool listed = false;             // the answer held the privileges (authenticatedUserPrivileges)
  std::vector<Privilege> privileges;
};

// Asks the store, as CheckAccess does, for connectionStatus with
// showPrivileges: who the login is and what it may do, read without a
// write. A server that answers without the privileges (some
// MongoDB-compatible servers do) gives `listed` false; one that does not
// know the command fails with its error, "mongo: connection status: %w".
errors::Result<LoginPrivileges> ReadPrivileges(const context::Context& ctx, const Conf* config);

}  // namespace brimwell::mongo
