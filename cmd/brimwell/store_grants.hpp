// What a run does to the store: the tenant_admin grants of a full run, and
// their removal with -revoke.
#pragma once

#include <string>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/store_phase/store_handles.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// The store phase of a full run for the confirmed accounts `uids`; returns
// the tenant id, or ends the run. With a `ledger` (may be null) the tenant
// id is in the file before anything is granted, and must be the one it holds.
std::string grantAdmins(const context::Context& ctx, StoreHandles& handles, const OutputSettings& output,
                        const std::vector<std::string>& uids, Ledger* ledger);

// -revoke: removes the tenant_admin grants of the ledger's accounts.
[[noreturn]] void revokeKept(const context::Context& ctx, const mongo::Conf& conf, Ledger& ledger);

}  // namespace brimwell::cmd
