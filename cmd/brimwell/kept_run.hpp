// The accounts of a run with an accounts file (-accounts): those it holds,
// those an earlier run left unconfirmed, then new ones.
#pragma once

#include <cstdint>
#include <vector>

#include "cmd/brimwell/registering.hpp"
#include "internal/command/ledger/ledger.hpp"
#include "internal/command/output/accounts_output.hpp"
#include "internal/library/context/context.hpp"

namespace brimwell::cmd {

// The `count` accounts of a run with an accounts file: the confirmed ones
// it holds first, then those an earlier run left unconfirmed and that can
// be recovered, then new ones; ends the run when the set cannot be made.
std::vector<AccountResult> keptAccounts(const context::Context& ctx, Ledger& ledger, int64_t count, Registering with);

}  // namespace brimwell::cmd
