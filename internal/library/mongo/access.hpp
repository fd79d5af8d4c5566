// A check that the store accepts the settings' login for their database.
#pragma once

#include "internal/library/context/context.hpp"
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

}  // namespace brimwell::mongo
