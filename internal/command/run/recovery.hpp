// The recovery of the accounts that an earlier run registered and did not
// confirm, from their records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/command/run/account_records.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// How the recovery of an earlier run's unconfirmed accounts ended.
struct Recovery {
  std::vector<std::string> recovered;  // confirmed now, or found confirmed by the earlier run
  size_t stranded = 0;                 // recorded as stranded and left out
  std::vector<AccountRun> failed;      // failed for a reason that may pass (mailbox, network, deadline)
};

// The steps for the accounts `live`, still worth a request; an error ends the recovery.
using RecoverySteps = std::function<errors::Result<AccountSteps>(const std::vector<LedgerAccount>& live)>;

// Recovers `accounts` (registered, not confirmed): each waits for a code
// mail stamped since its registration (less the clocks' allowance,
// challenge_age.hpp) until its own -otp-timeout from then
// is over, at least kRecoveryLook from now, and is confirmed with it (the
// pollRound and confirmAccount of the steps that `stepsFor` gives for the
// accounts still worth a request; it is not called when there are none).
// An account whose confirm the earlier run had started, and whose challenge
// the service no longer knows while it should surely still be pending, was
// confirmed by that run. An account without such a mail, one whose code
// the service refuses, and one whose challenge has surely expired by what
// the service said (expires_in; no request is made for it) is stranded:
// one
// progress line names it and the records keep it. `nowMillis` is the time
// the recovery starts, as the records keep time. Writes the progress lines
// of the recovery. Fails only with stepsFor's error.
errors::Result<Recovery> recoverAccounts(const context::Context& ctx, AccountRecords& records,
                                         const std::vector<LedgerAccount>& accounts, const RecoverySteps& stepsFor,
                                         const RunnerOptions& options, int64_t nowMillis);

}  // namespace brimwell::cmd
