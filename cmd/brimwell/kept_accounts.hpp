// A run's accounts kept across runs in an accounts file (-accounts): the
// steps of an account with their records in the file, and the recovery of
// the accounts that an earlier run registered and did not confirm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/registration/registration_json.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// Opens the accounts file of `settings`; a file that cannot be used, and
// one that is `outputFile` too, ends the run with status 2 ("accounts file:
// ..."), a lock that another run keeps past the deadline with status 1.
std::unique_ptr<Ledger> mustOpenLedger(const context::Context& ctx, const LedgerSettings& settings,
                                       const std::string& outputFile);

// register_ for `email`, the address numbered `number`; with a `ledger`
// (may be null) the registration is in the file, durable, before this
// returns ("accounts file: %w" when it could not be written: the account
// then goes no further).
errors::Result<registerResp> registerKept(const context::Context& ctx, const RegistrationSettings& service,
                                          Ledger* ledger, const std::string& email, int64_t number,
                                          std::string_view who);

// confirm; with a `ledger`, its start is durable in the file before it is
// sent and the confirmation is written after it, on the disk on return with
// `durable` (before the code's mail may be deleted, say).
errors::Error confirmKept(const context::Context& ctx, const RegistrationSettings& service, Ledger* ledger,
                          const std::string& email,
                          const std::string& challengeID, const std::string& code, std::string_view who,
                          bool durable);

// How the recovery of an earlier run's unconfirmed accounts ended.
struct Recovery {
  std::vector<std::string> recovered;  // confirmed now, or found confirmed by the earlier run
  size_t stranded = 0;                 // recorded as stranded and left out
  std::vector<AccountRun> failed;      // failed for a reason that may pass (mailbox, network, deadline)
};

// Recovers `accounts` (registered, not confirmed): each waits for a code
// mail stamped since its registration until its own -otp-timeout from then
// is over, at least kRecoveryLook from now, and is confirmed with it (the
// pollRound and confirmAccount of the steps that `stepsFor` gives for the
// accounts still worth a request, the latter through confirmKept; it is not
// called when there are none). An
// account whose confirm the earlier run had started, and whose challenge the
// service no longer knows while it should still be pending, was confirmed
// by that run. An account without such a mail, one whose code the service
// refuses, and one whose challenge has expired by what the service said
// (expires_in; no request is made for it) is stranded: one progress line
// names it and the file records it. Writes the progress lines of the
// recovery.
Recovery recoverAccounts(const context::Context& ctx, Ledger& ledger, const std::vector<LedgerAccount>& accounts,
                         const std::function<AccountSteps(const std::vector<LedgerAccount>&)>& stepsFor,
                         const RunnerOptions& options);

}  // namespace brimwell::cmd
