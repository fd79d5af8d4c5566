#include "internal/command/run/account_flow.hpp"

#include <algorithm>
#include <set>

#include "internal/command/console/log.hpp"
#include "internal/command/console/progress.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/run/recovery.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/outside_text.hpp"

namespace brimwell::cmd {
namespace {

std::vector<std::string> emailsOf(const std::vector<LedgerAccount>& accounts) {
  std::vector<std::string> emails;
  for (const LedgerAccount& a : accounts) emails.push_back(a.email);
  return emails;
}

// The run's first progress line, written before the mailbox is read.
void announceRegistration(const std::vector<std::string>& addresses, const std::string& baseURL) {
  if (addresses.size() == 1) {
    logf("registering admin %s @ %s", addresses[0], baseURL);
  } else {
    logf("registering %d admins %s … %s @ %s", addresses.size(), addresses.front(), addresses.back(), baseURL);
  }
}

}  // namespace

RateLimitObserver AccountFlow::waitsOf(const std::string& email) const {
  if (!report_.On()) return {};
  RunReport* report = &report_;
  return [report, email](const RateLimitWait& w) { report->RateLimitWait(email, w.step, w.status, w.wait); };
}

errors::Result<registerResp> AccountFlow::registerKept(const context::Context& ctx, const std::string& email,
                                                       int64_t number, std::string_view who) {
  // Taken before the request: the code's mail comes after it, even on a
  // catcher whose clock is the same as this one.
  const int64_t sentAt = seams_.nowMillis();
  auto reg = seams_.service->Register(ctx, email, who, waitsOf(email));
  if (!reg.ok() || records_ == nullptr) return reg;
  LedgerAccount account;
  account.email = email;
  account.number = number;
  account.uid = reg->UID;
  account.challengeID = reg->ChallengeID;
  account.registeredAt = sentAt;
  account.expiresIn = reg->ExpiresIn;
  if (errors::Error err = records_->Registered(account)) return format::Errorf("accounts file: %w", err);
  return reg;
}

// With records, the confirm's start is kept before it is sent and the
// confirmation after it, durable on return when the code's mail is to be
// deleted.
errors::Error AccountFlow::confirmKept(const context::Context& ctx, const std::string& email,
                                       const std::string& challengeID, const std::string& code, std::string_view who) {
  if (records_ != nullptr) {
    if (errors::Error err = records_->Confirming(email)) return format::Errorf("accounts file: %w", err);
  }
  if (errors::Error err = seams_.service->Confirm(ctx, challengeID, code, who, waitsOf(email))) return err;
  if (records_ == nullptr) return {};
  if (errors::Error err = records_->Confirmed(email, settings_.mail.deleteAfterConfirm)) {
    return format::Errorf("accounts file: %w", err);
  }
  return {};
}

// With -mailbox-delete, deletes the message `id` whose code was used; a
// failure is a warning. `who` names the account in a run of many.
void AccountFlow::deleteMailIfAsked(const context::Context& ctx, const std::string& id, std::string_view who) {
  if (!settings_.mail.deleteAfterConfirm) return;
  errors::Error err = seams_.mailbox->Delete(ctx, id);
  if (!err) return;
  if (who.empty()) {
    logf("warning: mailbox delete: %v", err);
  } else {
    logf("warning: %s: mailbox delete: %v", who, err);
  }
}

AccountSteps AccountFlow::steps(std::map<std::string, int64_t> numbers, bool named) {
  AccountSteps steps;
  steps.registerAccount = [this, named, numbers = std::move(numbers)](const context::Context& c,
                                                                       const std::string& email) {
    auto number = numbers.find(email);
    report_.Registering(email);
    auto reg = registerKept(c, email, number == numbers.end() ? 0 : number->second, named ? email : "");
    if (reg.ok()) report_.Registered(email, reg->UID);
    return reg;
  };
  steps.pollRound = [this](const context::Context& c, const std::vector<std::string>& waiting) {
    return seams_.mailbox->Look(c, waiting);
  };
  steps.confirmAccount = [this, named](const context::Context& c, const std::string& email,
                                       const std::string& challengeID, const FoundCode& found) {
    report_.Confirming(email);
    errors::Error err = confirmKept(c, email, challengeID, found.code, named ? email : "");
    if (err) return err;
    report_.Confirmed(email);
    if (named) deleteMailIfAsked(c, found.messageID, email);
    return err;
  };
  return steps;
}

errors::Error AccountFlow::failAccount(const std::string& email, std::string_view step, const errors::Error& err) {
  report_.Failed(email, step, err.Message());
  return errors::New(format::Sprintf("%s: %v", step, err));
}

// Step by step, each step's failure ending the run.
errors::Result<AccountResult> AccountFlow::one(const std::string& email, int64_t number) {
  const AccountSteps steps = this->steps({{email, number}}, /*named=*/false);
  auto reg = steps.registerAccount(ctx_, email);
  if (!reg.ok()) return failAccount(email, "register", reg.error());
  if (errors::Error err = checkOutputValue(settings_.output, "uid", reg->UID)) {
    return failAccount(email, "register", err);
  }
  logf("challenge_id=%s uid=%s", text::shown(reg->ChallengeID, settings_.masker),
       text::shown(reg->UID, settings_.masker));

  auto found = seams_.mailbox->Poll(ctx_, settings_.mail.pollTimeout);
  if (!found.ok()) return failAccount(email, "poll OTP", found.error());
  if (errors::Error err = steps.confirmAccount(ctx_, email, reg->ChallengeID, *found)) {
    return failAccount(email, "register/confirm", err);
  }
  logf("registration confirmed; admin uid=%s", format::Printable(reg->UID));
  deleteMailIfAsked(ctx_, found->messageID, "");
  return AccountResult{email, reg->UID};
}

void AccountFlow::reportFailures(const std::vector<AccountRun>& runs) {
  for (const AccountRun& run : runs) {
    if (run.confirmed) continue;
    if (!run.uid.empty()) report_.Registered(run.email, run.uid);
    // An account that failed before any step had begun failed at its registration.
    report_.Failed(run.email, run.step.empty() ? "register" : run.step, run.err ? run.err.Message() : "");
  }
}

// The end for the failed accounts that failureReport's `lines` tell of;
// with records, says what they keep for the next run.
errors::Error AccountFlow::failures(const std::vector<std::string>& lines) {
  for (size_t i = 0; i + 1 < lines.size(); ++i) logf("%s", lines[i]);
  if (records_ != nullptr) {
    if (errors::Error err = records_->Sync()) logf("accounts file: %v", err);
    logf("the accounts file %s keeps %d confirmed accounts for the next run", records_->path(),
         firstConfirmed(records_->accounts(), -1).size());
  }
  return errors::New(lines.back());
}

errors::Result<std::vector<AccountResult>> AccountFlow::many(const std::vector<std::string>& addresses,
                                                             const std::map<std::string, int64_t>& numbers) {
  const AccountSteps steps = this->steps(numbers, /*named=*/true);
  std::vector<AccountRun> runs;
  int64_t rounds = 0;
  {
    Progress progress(static_cast<int64_t>(addresses.size()), Progress::ModeOfStandardError(),
                      Progress::StandardError());
    runs = runAccounts(ctx_, addresses, settings_.runner, steps, &progress, &rounds);
    progress.PhaseEnded();
  }
  reportFailures(runs);
  const std::vector<std::string> lines = failureReport(runs);
  if (!lines.empty()) return failures(lines);
  std::vector<AccountResult> accounts;
  accounts.reserve(runs.size());
  for (AccountRun& run : runs) accounts.push_back({std::move(run.email), std::move(run.uid)});
  logf("%d registrations confirmed after %d mailbox poll rounds of %d requests in all", accounts.size(), rounds,
       seams_.mailbox->LookRequests());
  return accounts;
}

// Before registering, the mailbox notes what it holds for `addresses`, so
// that one that cannot be read leaves no account behind, and mail already
// there is known as not this run's.
errors::Result<std::vector<AccountResult>> AccountFlow::registerNew(const std::vector<std::string>& addresses,
                                                                    const std::map<std::string, int64_t>& numbers) {
  report_.Planned(addresses);
  announceRegistration(addresses, settings_.service.baseURL);
  if (errors::Error err = seams_.mailbox->Note(ctx_, addresses)) return format::Errorf("mailbox: %v", err);
  if (addresses.size() != 1) return many(addresses, numbers);
  auto number = numbers.find(addresses[0]);
  auto account = one(addresses[0], number == numbers.end() ? 1 : number->second);
  if (!account.ok()) return account.error();
  return std::vector<AccountResult>{std::move(*account)};
}

// Recovers the records' unconfirmed accounts `open`; fails when one fails
// for a reason that may pass. Returns the addresses recovered.
errors::Result<std::vector<std::string>> AccountFlow::recover(const std::vector<LedgerAccount>& open) {
  auto stepsFor = [&](const std::vector<LedgerAccount>& live) -> errors::Result<AccountSteps> {
    std::vector<int64_t> since;
    for (const LedgerAccount& a : live) since.push_back(a.registeredAt * 1000000);
    if (errors::Error err = seams_.mailbox->WatchSince(ctx_, emailsOf(live), since)) {
      return format::Errorf("mailbox: %v", err);
    }
    return steps({}, /*named=*/true);
  };
  auto recovery = recoverAccounts(ctx_, *records_, open, stepsFor, settings_.runner, seams_.nowMillis());
  if (!recovery.ok()) return recovery.error();
  // Where the recovery left each account.
  const std::set<std::string> recovered(recovery->recovered.begin(), recovery->recovered.end());
  std::map<std::string, LedgerAccount> now;
  for (LedgerAccount& a : records_->accounts()) now.emplace(a.email, std::move(a));
  for (const LedgerAccount& a : open) {
    auto found = now.find(a.email);
    if (recovered.count(a.email) != 0) {
      report_.Recovered(a.email, a.uid);
    } else if (found != now.end() && found->second.state == AccountState::kStranded) {
      report_.Stranded(a.email, a.uid, found->second.strandedWhy);
    }
  }
  reportFailures(recovery->failed);
  if (!recovery->failed.empty()) return failures(failureReport(recovery->failed));
  return recovery->recovered;
}

errors::Result<std::vector<AccountResult>> AccountFlow::Gather() {
  const int64_t count = settings_.count;
  std::vector<LedgerAccount> confirmedBefore;
  std::set<std::string> recovered;
  int64_t missing = count;
  if (records_ != nullptr) {
    const std::vector<LedgerAccount> before = records_->accounts();
    confirmedBefore = firstConfirmed(before, -1);
    const size_t reused = std::min(confirmedBefore.size(), static_cast<size_t>(count));
    const std::vector<LedgerAccount> open = unconfirmed(before);
    logf("accounts file %s: %d confirmed accounts, %d unconfirmed, %d stranded; reusing %d", records_->path(),
         confirmedBefore.size(), open.size(), before.size() - confirmedBefore.size() - open.size(), reused);
    for (const LedgerAccount& a : firstConfirmed(before, count)) report_.Reused(a.email, a.uid);
    if (reused < static_cast<size_t>(count) && !open.empty()) {
      auto done = recover(open);
      if (!done.ok()) return done.error();
      recovered.insert(done->begin(), done->end());
    }
    missing = count - static_cast<int64_t>(firstConfirmed(records_->accounts(), count).size());
  }

  std::vector<AccountResult> added;
  if (missing > 0) {
    const bool numbered = records_ != nullptr && !records_->accounts().empty();
    const std::vector<std::string> addresses =
        numbered ? expandAddressesFrom(settings_.email, records_->highestNumber() + 1, missing)
                 : expandAddresses(settings_.email, missing);
    std::map<std::string, int64_t> numbers;
    if (records_ != nullptr) {
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (records_->holds(addresses[i])) {
          return errors::New(
              format::Sprintf("accounts file: %s holds %s already", records_->path(), addresses[i]));
        }
        numbers[addresses[i]] = records_->highestNumber() + 1 + static_cast<int64_t>(i);
      }
    }
    auto registered = registerNew(addresses, numbers);
    if (!registered.ok()) return registered.error();
    added = std::move(*registered);
  }
  if (records_ == nullptr) return added;

  if (errors::Error err = records_->Sync()) return format::Errorf("accounts file: %v", err);
  std::set<std::string> kept;
  for (const LedgerAccount& a : confirmedBefore) kept.insert(a.email);
  std::vector<AccountResult> accounts;
  size_t reusedUsed = 0, recoveredUsed = 0;
  for (const LedgerAccount& a : firstConfirmed(records_->accounts(), count)) {
    reusedUsed += kept.count(a.email);
    recoveredUsed += recovered.count(a.email);
    accounts.push_back({a.email, a.uid});
  }
  logf("%d accounts: %d reused from the accounts file, %d recovered, %d new", accounts.size(), reusedUsed,
       recoveredUsed, added.size());
  return accounts;
}

}  // namespace brimwell::cmd
