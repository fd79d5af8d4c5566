// The indexes the service's own migrations give its collections. The stand-in
// creates them at start, as the service would, so that a store it writes to
// rejects what the real one rejects (a second grant of the same role, say).
#pragma once

#include <string>

#include "internal/library/errors/errors.hpp"

namespace brimwell::peers {

// Runs the five repositories' index migrations on `db` of the server at `uri`.
// The store layer's log lines go to standard error, so that standard output
// keeps only the "ready" line. Needs a reachable server (the tenant upsert
// checks that first); a handle that cannot be opened ends the process.
errors::Error CreateServiceIndexes(const std::string& uri, const std::string& db);

}  // namespace brimwell::peers
