// The check that opens a full run: the store must be usable before the run
// registers anyone, so that a wrong address, login or certificate leaves no
// account behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/command/store_phase/store_handles.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// Says in one progress line when the connection string turns TLS
// certificate or host name checks off ("TLS certificate checks are off:
// tlsInsecure in the connection string"), then
// opens a store handle on `first`, the collection the store phase reads
// first (connection string, client, ping of a primary, with their log
// lines), starts opening the handles on `others` beside it, and checks that
// the login may use conf.Database, reading the store's clock meanwhile. On failure writes the store layer's
// message as one line to standard error and ends the process with status 2.
// The handles are for the store phase.
std::unique_ptr<StoreHandles> mustReachStore(const context::Context& ctx, const mongo::Conf& conf,
                                             const std::string& first, const std::vector<std::string>& others);

}  // namespace brimwell::cmd
