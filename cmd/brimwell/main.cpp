// brimwell: registers load-test admins through the service's public
// registration flow and, unless -dry-run is given, seeds the tenant's roles
// in the store and grants the admin role; ends with its result as shell
// export lines, dotenv lines, JSON, CSV or a Kubernetes Secret.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brimwell/kept_accounts.hpp"
#include "cmd/brimwell/root_settings.hpp"
#include "cmd/brimwell/run_end.hpp"
#include "cmd/brimwell/store_grants.hpp"
#include "internal/command/accounts/account_runner.hpp"
#include "internal/command/accounts/addresses.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/progress.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/ledger/ledger.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/command/limits/run_limits.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/options/version.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/output/output_file.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/report/report_file.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/coredump/coredump.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/flags/flags.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/operation_tally.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/mongo/uri.hpp"
#include "internal/library/mongo/uri_parts.hpp"
#include "internal/library/text/mask.hpp"
#include "internal/library/text/outside_text.hpp"

namespace {

using namespace brimwell;
using namespace brimwell::cmd;


// With -mailbox-delete, deletes the message `id` whose code was used; a
// failure is a warning. `who` names the account in a run of many.
void deleteMailIfAsked(const context::Context& ctx, const MailboxSettings& settings, RunMailbox& mailbox,
                       const std::string& id, std::string_view who) {
  if (!settings.deleteAfterConfirm) return;
  errors::Error err = mailbox.api->Delete(ctx, id);
  if (!err) return;
  if (who.empty()) {
    logf("warning: mailbox delete: %v", err);
  } else {
    logf("warning: %s: mailbox delete: %v", who, err);
  }
}

// The run's first progress line, written before the mailbox is read.
void announceRegistration(const std::vector<std::string>& addresses, const std::string& baseURL) {
  if (addresses.size() == 1) {
    logf("registering admin %s @ %s", addresses[0], baseURL);
  } else {
    logf("registering %d admins %s … %s @ %s", addresses.size(), addresses.front(), addresses.back(), baseURL);
  }
}

// What registering the run's accounts works with: the mailbox the codes come
// from and, for a run that keeps its accounts, the accounts file.
struct Registering {
  RegistrationSettings service;
  MailboxSettings mail;
  OutputSettings output;
  RunMailbox* mailbox = nullptr;
  Ledger* ledger = nullptr;
};

// Ends the run for `email`'s failure `err` at `step`, noted in the report.
[[noreturn]] void failAccount(const std::string& email, std::string_view step, const errors::Error& err) {
  runReport().Failed(email, step, err.Message());
  exitf("%s: %v", step, err);
}

// One account, step by step, each step's failure ending the run; with a
// ledger it is kept there as the address numbered `number`.
AccountResult registerOne(const context::Context& ctx, const std::string& email, Registering& with,
                          int64_t number = 1) {
  RunReport& report = runReport();
  const RegistrationSettings service = reportingWaits(with.service, email);
  report.Registering(email);
  auto reg = registerKept(ctx, service, with.ledger, email, number, {});
  if (!reg.ok()) failAccount(email, "register", reg.error());
  report.Registered(email, reg->UID);
  if (errors::Error err = checkOutputValue(with.output, "uid", reg->UID)) failAccount(email, "register", err);
  logf("challenge_id=%s uid=%s", text::shown(reg->ChallengeID, with.service.masker),
       text::shown(reg->UID, with.service.masker));

  auto mail = pollOTP(ctx, *with.mailbox, with.mail.pollTimeout);
  if (!mail.ok()) failAccount(email, "poll OTP", mail.error());
  report.Confirming(email);
  if (errors::Error err = confirmKept(ctx, service, with.ledger, email, reg->ChallengeID, mail->code, {},
                                     with.mail.deleteAfterConfirm)) {
    failAccount(email, "register/confirm", err);
  }
  report.Confirmed(email);
  logf("registration confirmed; admin uid=%s", format::Printable(reg->UID));
  deleteMailIfAsked(ctx, with.mail, *with.mailbox, mail->id, "");
  return {email, reg->UID};
}

// One look at the mailbox for every watched address, answered for those in
// `waiting`. A refused login ends every wait; any other failure is silent,
// and the next round tries again.
PollResults lookForCodes(const context::Context& ctx, RunMailbox& mailbox, const std::vector<std::string>& waiting) {
  PollResults results;
  const std::set<std::string> asked(waiting.begin(), waiting.end());
  auto looks = mailbox.watch.Look(ctx, *mailbox.api);
  if (!looks.ok()) {
    if (errors::Is(looks.error(), ErrMailboxLoginRefused)) {
      for (const std::string& address : waiting) results.emplace(address, looks.error());
    }
    return results;
  }
  const std::vector<std::string>& addresses = mailbox.watch.addresses();
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (asked.count(addresses[i]) == 0) continue;
    const AddressLook& look = (*looks)[i];
    if (look.conflict) {
      results.emplace(addresses[i], look.conflict);
    } else if (look.mail) {
      results.emplace(addresses[i], FoundCode{look.mail->code, look.mail->id});
    }
  }
  return results;
}

// The steps of the accounts of a run of many; with a ledger each is kept
// there, numbered as `numbers` gives.
AccountSteps accountSteps(Registering& with, std::map<std::string, int64_t> numbers) {
  RunMailbox& mailbox = *with.mailbox;
  AccountSteps steps;
  steps.registerAccount = [&with, numbers = std::move(numbers)](const context::Context& c, const std::string& email) {
    auto number = numbers.find(email);
    runReport().Registering(email);
    auto reg = registerKept(c, reportingWaits(with.service, email), with.ledger, email,
                            number == numbers.end() ? 0 : number->second, email);
    if (reg.ok()) runReport().Registered(email, reg->UID);
    return reg;
  };
  steps.pollRound = [&mailbox](const context::Context& c, const std::vector<std::string>& waiting) {
    return lookForCodes(c, mailbox, waiting);
  };
  steps.confirmAccount = [&with](const context::Context& c, const std::string& email, const std::string& challengeID,
                                 const FoundCode& found) {
    runReport().Confirming(email);
    errors::Error err = confirmKept(c, reportingWaits(with.service, email), with.ledger, email, challengeID, found.code,
                                    email, with.mail.deleteAfterConfirm);
    if (err) return err;
    runReport().Confirmed(email);
    deleteMailIfAsked(c, with.mail, *with.mailbox, found.messageID, email);
    return err;
  };
  return steps;
}

// Notes the failed accounts of `runs` in the report.
void reportFailures(const std::vector<AccountRun>& runs) {
  for (const AccountRun& run : runs) {
    if (run.confirmed) continue;
    if (!run.uid.empty()) runReport().Registered(run.email, run.uid);
    // An account that failed before any step had begun failed at its registration.
    runReport().Failed(run.email, run.step.empty() ? "register" : run.step, run.err ? run.err.Message() : "");
  }
}

// Ends the run for the failed accounts of `failures` (failureReport's
// lines); with a `ledger`, says what it keeps for the next run.
[[noreturn]] void exitForFailures(const std::vector<std::string>& failures, Ledger* ledger) {
  for (size_t i = 0; i + 1 < failures.size(); ++i) logf("%s", failures[i]);
  if (ledger != nullptr) {
    if (errors::Error err = ledger->Sync()) logf("accounts file: %v", err);
    logf("the accounts file %s keeps %d confirmed accounts for the next run", ledger->path(),
         firstConfirmed(ledger->accounts(), -1).size());
  }
  exitf("%s", failures.back());
}

// Every account of `addresses` at once; when any fails, names the failed
// ones and ends the run. With a ledger each is kept there.
std::vector<AccountResult> registerMany(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       Registering& with, const std::map<std::string, int64_t>& numbers = {}) {
  RunMailbox& mailbox = *with.mailbox;
  Ledger* ledger = with.ledger;
  const AccountSteps steps = accountSteps(with, numbers);
  const RunnerOptions options = runnerOptions(with.mail);

  std::vector<AccountRun> runs;
  int64_t rounds = 0;
  {
    Progress progress(static_cast<int64_t>(addresses.size()), Progress::ModeOfStandardError(),
                      Progress::StandardError());
    runs = runAccounts(ctx, addresses, options, steps, &progress, &rounds);
    progress.PhaseEnded();
  }
  reportFailures(runs);
  const std::vector<std::string> failures = failureReport(runs);
  if (!failures.empty()) exitForFailures(failures, ledger);
  std::vector<AccountResult> accounts;
  accounts.reserve(runs.size());
  for (AccountRun& run : runs) accounts.push_back({std::move(run.email), std::move(run.uid)});
  logf("%d registrations confirmed after %d mailbox poll rounds of %d requests in all", accounts.size(), rounds,
       mailbox.watch.lookRequests());
  return accounts;
}

std::vector<std::string> emailsOf(const std::vector<LedgerAccount>& accounts) {
  std::vector<std::string> emails;
  for (const LedgerAccount& a : accounts) emails.push_back(a.email);
  return emails;
}

// Notes in the report where the recovery of `open` left each account.
void reportRecovery(const Ledger& ledger, const std::vector<LedgerAccount>& open, const Recovery& recovery) {
  const std::set<std::string> recovered(recovery.recovered.begin(), recovery.recovered.end());
  const std::vector<LedgerAccount> now = ledger.accounts();
  std::map<std::string, const LedgerAccount*> byEmail;
  for (const LedgerAccount& a : now) byEmail[a.email] = &a;
  for (const LedgerAccount& a : open) {
    auto found = byEmail.find(a.email);
    if (recovered.count(a.email) != 0) {
      runReport().Recovered(a.email, a.uid);
    } else if (found != byEmail.end() && found->second->state == AccountState::kStranded) {
      runReport().Stranded(a.email, a.uid, found->second->strandedWhy);
    }
  }
  reportFailures(recovery.failed);
}

// Recovers the ledger's unconfirmed accounts `open`; ends the run when one
// fails for a reason that may pass. Returns the addresses recovered; `api`
// gets the mailbox API used, if any, for the registrations after it.
std::vector<std::string> recoverUnconfirmed(const context::Context& ctx, Ledger& ledger,
                                            const std::vector<LedgerAccount>& open,
                                            std::unique_ptr<MailboxAPI>* api, Registering with) {
  std::optional<RunMailbox> mailbox;
  with.ledger = &ledger;
  auto stepsFor = [&](const std::vector<LedgerAccount>& live) {
    std::vector<int64_t> since;
    for (const LedgerAccount& a : live) since.push_back(a.registeredAt * 1000000);
    auto watched = watchMailSince(ctx, with.mail, emailsOf(live), since);
    if (!watched.ok()) exitf("mailbox: %v", watched.error());
    mailbox.emplace(std::move(*watched));
    with.mailbox = &*mailbox;
    return accountSteps(with, {});
  };
  Recovery recovery = recoverAccounts(ctx, ledger, open, stepsFor, runnerOptions(with.mail));
  reportRecovery(ledger, open, recovery);
  if (!recovery.failed.empty()) exitForFailures(failureReport(recovery.failed), &ledger);
  if (mailbox) *api = std::move(mailbox->api);
  return recovery.recovered;
}

// The `count` accounts of a run with an accounts file: the confirmed ones
// it holds first, then those an earlier run left unconfirmed and that can
// be recovered, then new ones; ends the run when the set cannot be made.
std::vector<AccountResult> keptAccounts(const context::Context& ctx, Ledger& ledger, int64_t count, Registering with) {
  const std::vector<LedgerAccount> before = ledger.accounts();
  const std::vector<LedgerAccount> confirmedBefore = firstConfirmed(before, -1);
  const size_t reused = std::min(confirmedBefore.size(), static_cast<size_t>(count));
  const std::vector<LedgerAccount> open = unconfirmed(before);
  logf("accounts file %s: %d confirmed accounts, %d unconfirmed, %d stranded; reusing %d", ledger.path(),
       confirmedBefore.size(), open.size(), before.size() - confirmedBefore.size() - open.size(), reused);
  for (const LedgerAccount& a : firstConfirmed(before, count)) runReport().Reused(a.email, a.uid);
  std::unique_ptr<MailboxAPI> api;
  std::set<std::string> recovered;
  if (reused < static_cast<size_t>(count) && !open.empty()) {
    for (std::string& email : recoverUnconfirmed(ctx, ledger, open, &api, with)) recovered.insert(std::move(email));
  }
  const int64_t missing = count - static_cast<int64_t>(firstConfirmed(ledger.accounts(), count).size());
  size_t added = 0;
  if (missing > 0) {
    const std::vector<std::string> addresses = ledger.accounts().empty()
                                                   ? expandAddresses(flagEmail, missing)
                                                   : expandAddressesFrom(flagEmail, ledger.highestNumber() + 1, missing);
    std::map<std::string, int64_t> numbers;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (ledger.holds(addresses[i])) exitf("accounts file: %s holds %s already", ledger.path(), addresses[i]);
      numbers[addresses[i]] = ledger.highestNumber() + 1 + static_cast<int64_t>(i);
    }
    runReport().Planned(addresses);
    announceRegistration(addresses, with.service.baseURL);
    auto mailbox = noteMailbox(ctx, with.mail, addresses, std::move(api));
    if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());
    with.mailbox = &*mailbox;
    with.ledger = &ledger;
    added = addresses.size() == 1 ? (registerOne(ctx, addresses[0], with, numbers[addresses[0]]), 1)
                                  : registerMany(ctx, addresses, with, numbers).size();
  }
  if (errors::Error err = ledger.Sync()) exitf("accounts file: %v", err);
  std::set<std::string> kept;
  for (const LedgerAccount& a : confirmedBefore) kept.insert(a.email);
  std::vector<AccountResult> accounts;
  size_t reusedUsed = 0, recoveredUsed = 0;
  for (const LedgerAccount& a : firstConfirmed(ledger.accounts(), count)) {
    reusedUsed += kept.count(a.email);
    recoveredUsed += recovered.count(a.email);
    accounts.push_back({a.email, a.uid});
  }
  logf("%d accounts: %d reused from the accounts file, %d recovered, %d new", accounts.size(), reusedUsed,
       recoveredUsed, added);
  return accounts;
}

}  // namespace

int main(int argc, char** argv) {
  const auto startedAt = std::chrono::system_clock::now();
  // Before any secret is read. BRIMWELL_KEEP_CORE_DUMPS (set, not empty)
  // leaves core dumps as the process inherited them, for debugging.
  if (const char* keep = std::getenv("BRIMWELL_KEEP_CORE_DUMPS"); keep == nullptr || *keep == '\0') {
    coredump::TurnOff();
  }
  // One malloc arena for every thread: the threads of a run mostly wait on
  // the network, and an arena of their own each (a heap with pages of its
  // own) would only add resident memory.
  mallopt(M_ARENA_MAX, 1);
  // Answers of more than this get pages of their own, given back when they
  // are freed: with the allocator's sliding threshold, answers of a few
  // megabytes read one after another would stay in the heap and keep its
  // high-water mark.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // Before any other thread exists, so that every thread inherits the blocked signals.
  startSignalHandling();
  setBeforeForcedEnd(beforeEndBySignal);
  mongo::SetBeforeStoreExit(beforeStoreExit);
  startStatReporter();

  parseCommandLine(argc, argv);
  // From here on nothing on standard error shows a secret of the run,
  // whatever it quotes; the subsystems mask what peers send where it
  // becomes a message, and this is the last pass over every line.
  const text::Masker masker = runSecrets();
  logger::SetStandardErrorFilter([masker](std::string_view bytes) { return masker.Mask(bytes); });
  startReport(startedAt, masker);
  const OutputSettings output = outputSettings();
  if (errors::Error err = checkOutputFile(output)) exitWith(2, "%v", err);
  // A result that cannot fit whatever the service answers is refused before
  // any account is made for it. The addresses of an accounts file are no
  // shorter than these: the same pattern with as many distinct numbers.
  if (errors::Error err = checkOutputFits(output, expandAddresses(flagEmail, flagCount), flagPassword);
      err && !flagRevoke) {
    exitWith(2, "%v", err);
  }
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), flagRunTimeout);
  const mongo::Conf conf = storeConf(ctx);
  // Before the store and any request: a file that cannot be used leaves
  // nothing behind, and another run on it is waited for.
  std::unique_ptr<Ledger> ledger = flagAccounts.empty() ? nullptr : mustOpenLedger(ctx, ledgerSettings(), flagOutputFile);
  if (flagRevoke) revokeKept(ctx, conf, *ledger);
  // The collection the store phase reads first: a given tenant id skips the
  // lookup, and the seed lock comes next. The other handles open while the
  // run registers.
  std::unique_ptr<StoreHandles> handles;
  if (!flagDryRun) {
    std::vector<std::string> others = kStorePhaseCollections;
    others.push_back(kSeedLockCollection);
    WaitNotice waiting(storeName(conf), "no answer yet");
    handles = mustReachStore(ctx, conf, flagTenantID.empty() ? "tenants" : kSeedLockCollection, others);
  }

  const RegistrationSettings service = registrationSettings(masker);
  const MailboxSettings mail = mailboxSettings(masker);
  Registering with{service, mail, output};
  std::vector<AccountResult> accounts;
  if (ledger) {
    accounts = keptAccounts(ctx, *ledger, flagCount, with);
  } else {
    const std::vector<std::string> addresses = expandAddresses(flagEmail, flagCount);
    runReport().Planned(addresses);
    announceRegistration(addresses, service.baseURL);
    // Before registering, so that a mailbox that cannot be read leaves no
    // account behind, and so that mail already there for the addresses is
    // known as not this run's.
    auto mailbox = noteMailbox(ctx, mail, addresses);
    if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());
    with.mailbox = &*mailbox;
    accounts = addresses.size() == 1 ? std::vector<AccountResult>{registerOne(ctx, addresses[0], with)}
                                     : registerMany(ctx, addresses, with);
  }
  if (flagDryRun) {
    handOver(output, accounts, "");
    cancel();
    endSucceededRun(doneAnyway(accounts.size(), false));
  }

  std::vector<std::string> uids;
  uids.reserve(accounts.size());
  for (const AccountResult& account : accounts) uids.push_back(account.uid);
  const std::string tenantID = grantAdmins(ctx, *handles, output, uids, ledger.get());
  handOver(output, accounts, tenantID);
  cancel();
  endSucceededRun(doneAnyway(accounts.size(), true));
}
