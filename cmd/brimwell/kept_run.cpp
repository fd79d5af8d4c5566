#include "cmd/brimwell/kept_run.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "cmd/brimwell/kept_accounts.hpp"
#include "cmd/brimwell/root_settings.hpp"
#include "cmd/brimwell/run_end.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/runner/addresses.hpp"

namespace brimwell::cmd {
namespace {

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

}  // namespace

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

}  // namespace brimwell::cmd
