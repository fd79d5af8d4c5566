#include "internal/command/run/recovery.hpp"

#include <algorithm>

#include "internal/command/console/log.hpp"
#include "internal/command/ledger/challenge_age.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// The least time a recovered account's mail is looked for, however long ago
// it was registered: one look at the mailbox, with room for a slow answer.
constexpr auto kRecoveryLook = 2s;

// Why a recovered account's failure at `step` strands it; empty when the
// failure may pass (the mailbox's login, the network, the deadline) and the
// account is left for a later run.
std::string strandedBy(const AccountRun& run) {
  if (run.step == "poll OTP") {
    if (errors::Is(run.err, ErrOTPNotSeen)) return "no code mail for it since its registration";
    if (errors::Is(run.err, ErrMailboxLoginRefused) || errors::Is(run.err, context::ErrDeadlineExceeded) ||
        errors::Is(run.err, context::ErrCanceled)) {
      return {};
    }
    return run.err.Message();  // two codes: another run used the address
  }
  if (errors::As<ServiceRefusal>(run.err) != nullptr) return "the service refused its code: " + run.err.Message();
  return {};
}

}  // namespace

errors::Result<Recovery> recoverAccounts(const context::Context& ctx, AccountRecords& records,
                                         const std::vector<LedgerAccount>& accounts, const RecoverySteps& stepsFor,
                                         const RunnerOptions& options, int64_t nowMillis) {
  logf("recovering %d accounts that an earlier run registered and did not confirm", accounts.size());
  const auto now = std::chrono::steady_clock::now();
  Recovery recovery;
  // Stranded with its reason (and recorded so), or a failure when the
  // records cannot take it.
  auto strand = [&](const LedgerAccount& account, const AccountRun& run, const std::string& why) {
    logf("%s: stranded, left out: %s", account.email, why);
    if (errors::Error err = records.Stranded(account.email, why)) {
      recovery.failed.push_back(run);
      recovery.failed.back().err = format::Errorf("%s: %w", records.label(), err);
      return;
    }
    ++recovery.stranded;
  };
  // A challenge the service has let go cannot be confirmed any more: no
  // request is made for it.
  std::vector<LedgerAccount> live;
  std::vector<ResumedAccount> resumed;
  for (const LedgerAccount& a : accounts) {
    if (challengeAge(a, nowMillis) == ChallengeAge::kExpired) {
      strand(a, AccountRun{a.email, a.uid, true, false, false, "register/confirm", {}},
             format::Sprintf("its registration expired %ds after it was made", a.expiresIn));
      continue;
    }
    const auto left = std::chrono::milliseconds(a.registeredAt - nowMillis) + options.otpTimeout;
    live.push_back(a);
    resumed.push_back({a.email, a.uid, a.challengeID,
                       now + std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(kRecoveryLook))});
  }
  std::vector<AccountRun> runs;
  if (!live.empty()) {
    auto steps = stepsFor(live);
    if (!steps.ok()) return steps.error();
    runs = resumeAccounts(ctx, resumed, options, *steps, nullptr);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const LedgerAccount& account = live[i];
    const AccountRun& run = runs[i];
    if (run.confirmed) {
      recovery.recovered.push_back(account.email);
      continue;
    }
    // The earlier run sent the confirm and was stopped before it heard the
    // answer: the service took it, since it knows the challenge no more
    // while it should still hold it whichever clock is right. Near the end
    // of the challenge the answer could mean either, and the account is
    // stranded rather than handed out unsure.
    if (account.state == AccountState::kConfirming && run.step == "register/confirm" &&
        isUnknownChallenge(run.err) && challengeAge(account, nowMillis) == ChallengeAge::kPending) {
      if (errors::Error err = records.Confirmed(account.email, /*durable=*/false)) {
        recovery.failed.push_back(run);
        recovery.failed.back().err = format::Errorf("%s: %w", records.label(), err);
        continue;
      }
      logf("%s: confirmed by the earlier run, which was stopped before it heard so", account.email);
      recovery.recovered.push_back(account.email);
      continue;
    }
    const std::string why = strandedBy(run);
    if (why.empty()) {
      recovery.failed.push_back(run);
    } else {
      strand(account, run, why);
    }
  }
  logf("recovered %d of %d accounts; %d stranded", recovery.recovered.size(), accounts.size(), recovery.stranded);
  return recovery;
}

}  // namespace brimwell::cmd
