// A run with -check: every check that a run with the same options makes, in
// the order a run makes them, with nothing registered, written to the store
// or deleted from the mailbox.
#pragma once

#include "internal/command/output/output.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// Checks, once the options, the result file, the report path and the
// Secret's size have passed: the accounts file (-accounts), the store
// (unless -dry-run: its connection and login, the tenant, the login's
// rights where the server lists them), the mailbox (its API, its login, the
// mail there for the run's addresses) and the service (a confirm of no
// registration, which it can only refuse). Each check that passes writes
// one progress line "check: PEER ... ok" and is noted in the report. The
// first failure ends the run with its message and the status a run gives
// it; when all pass, the run ends with status 0.
[[noreturn]] void runChecks(const context::Context& ctx, const mongo::Conf& conf, const OutputSettings& output,
                            const text::Masker& masker);

}  // namespace brimwell::cmd
