#include "cmd/brimwell/kept_accounts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "internal/command/console/log.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/library/clock/clock.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// The least time a recovered account's mail is looked for, however long ago
// it was registered: one look at the mailbox, with room for a slow answer.
constexpr auto kRecoveryLook = 2s;

// True while the service should still hold `account`'s challenge, by what it
// said when it took the registration.
bool challengeStillPending(const LedgerAccount& account, int64_t nowMillis) {
  return account.expiresIn > 0 && nowMillis < account.registeredAt + account.expiresIn * 1000;
}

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

std::unique_ptr<Ledger> mustOpenLedger(const context::Context& ctx, const LedgerSettings& settings,
                                       const std::string& outputFile) {
  // The result replaces its file whole: on the accounts file it would put an
  // end to every account kept there.
  if (!outputFile.empty() && file::sameFile(outputFile, settings.path)) {
    exitWith(2, "accounts file: %s is the -output-file too: give the result a file of its own", settings.path);
  }
  auto ledger = Ledger::Open(ctx, settings, [](const std::string& line) { logf("%s", line); });
  if (ledger.ok()) return std::move(*ledger);
  if (errors::Is(ledger.error(), ErrLedgerLocked)) exitf("accounts file: %v", ledger.error());
  exitWith(2, "accounts file: %v", ledger.error());
}

errors::Result<registerResp> registerKept(const context::Context& ctx, const RegistrationSettings& service,
                                          Ledger* ledger, const std::string& email, int64_t number,
                                          std::string_view who) {
  // Taken before the request: the code's mail comes after it, even on a
  // catcher whose clock is the same as this one.
  const int64_t sentAt = clock::NowMillis();
  auto reg = register_(ctx, service, email, who);
  if (!reg.ok() || ledger == nullptr) return reg;
  LedgerAccount account;
  account.email = email;
  account.number = number;
  account.uid = reg->UID;
  account.challengeID = reg->ChallengeID;
  account.registeredAt = sentAt;
  account.expiresIn = reg->ExpiresIn;
  if (errors::Error err = ledger->Registered(account)) return format::Errorf("accounts file: %w", err);
  return reg;
}

errors::Error confirmKept(const context::Context& ctx, const RegistrationSettings& service, Ledger* ledger,
                          const std::string& email,
                          const std::string& challengeID, const std::string& code, std::string_view who,
                          bool durable) {
  if (ledger != nullptr) {
    if (errors::Error err = ledger->Confirming(email)) return format::Errorf("accounts file: %w", err);
  }
  if (errors::Error err = confirm(ctx, service, challengeID, code, who)) return err;
  if (ledger == nullptr) return {};
  if (errors::Error err = ledger->Confirmed(email, durable)) return format::Errorf("accounts file: %w", err);
  return {};
}

Recovery recoverAccounts(const context::Context& ctx, Ledger& ledger, const std::vector<LedgerAccount>& accounts,
                         const std::function<AccountSteps(const std::vector<LedgerAccount>&)>& stepsFor,
                         const RunnerOptions& options) {
  logf("recovering %d accounts that an earlier run registered and did not confirm", accounts.size());
  const int64_t nowMillis = clock::NowMillis();
  const auto now = std::chrono::steady_clock::now();
  Recovery recovery;
  // Stranded with its reason (and recorded so), or a failure when the file
  // cannot take the line.
  auto strand = [&](const LedgerAccount& account, const AccountRun& run, const std::string& why) {
    logf("%s: stranded, left out: %s", account.email, why);
    if (errors::Error err = ledger.Stranded(account.email, why)) {
      recovery.failed.push_back(run);
      recovery.failed.back().err = format::Errorf("accounts file: %w", err);
      return;
    }
    ++recovery.stranded;
  };
  // A challenge the service has let go cannot be confirmed any more: no
  // request is made for it.
  std::vector<LedgerAccount> live;
  std::vector<ResumedAccount> resumed;
  for (const LedgerAccount& a : accounts) {
    if (a.expiresIn > 0 && !challengeStillPending(a, nowMillis)) {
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
  if (!live.empty()) runs = resumeAccounts(ctx, resumed, options, stepsFor(live), nullptr);
  for (size_t i = 0; i < runs.size(); ++i) {
    const LedgerAccount& account = live[i];
    const AccountRun& run = runs[i];
    if (run.confirmed) {
      recovery.recovered.push_back(account.email);
      continue;
    }
    // The earlier run sent the confirm and was stopped before it heard the
    // answer: the service took it, since it knows the challenge no more.
    if (account.state == AccountState::kConfirming && run.step == "register/confirm" &&
        isUnknownChallenge(run.err) && challengeStillPending(account, nowMillis)) {
      if (errors::Error err = ledger.Confirmed(account.email, /*durable=*/false)) {
        recovery.failed.push_back(run);
        recovery.failed.back().err = format::Errorf("accounts file: %w", err);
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
