#include "internal/command/run/account_flow.hpp"

#include <algorithm>
#include <set>

#include "internal/command/console/log.hpp"
#include "internal/command/console/progress.hpp"
#include "internal/command/ledger/challenge_age.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/pool/pool_fill.hpp"
#include "internal/command/run/recovery.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/outside_text.hpp"

namespace brimwell::cmd {
namespace {

// The most rounds of new numbers for addresses that the service holds already.
constexpr int kTakenRounds = 8;

// A registration answered that the service holds the address already.
const errors::Error errAddressTaken = errors::New("the service holds the address already");

std::vector<std::string> emailsOf(const std::vector<LedgerAccount>& accounts) {
  std::vector<std::string> emails;
  for (const LedgerAccount& a : accounts) emails.push_back(a.email);
  return emails;
}

void noteTaken(RunReport& report, const std::string& email, const errors::Error& err) {
  logf("%s: taken, left out: %v; the next number stands in for it", email, err);
  report.Stranded(email, "", "taken: the service holds the address already");
}

// The addresses an earlier run claimed and never heard the service's answer
// for: the service may hold them, so they are never registered again.
void noteClaimed(RunReport& report, const std::string& path, const std::vector<LedgerAccount>& claimed) {
  if (claimed.empty()) return;
  std::string names;
  for (size_t i = 0; i < claimed.size() && i < kFailuresNamed; ++i) names += (i == 0 ? "" : ", ") + claimed[i].email;
  if (claimed.size() > kFailuresNamed) names += format::Sprintf(" and %d more", claimed.size() - kFailuresNamed);
  logf("accounts file %s: %d addresses whose registration went out unanswered are left out, never registered "
       "again (the service may hold them): %s",
       path, claimed.size(), names);
  for (const LedgerAccount& a : claimed) {
    report.Stranded(a.email, "", "its registration went out and no answer was kept; the service may hold it");
  }
}

// Two accounts of `accounts` with one uid, named; empty when there are none.
errors::Error distinctUIDs(const std::vector<AccountResult>& accounts) {
  std::map<std::string, const std::string*> byUID;
  for (const AccountResult& a : accounts) {
    auto [at, fresh] = byUID.emplace(a.uid, &a.email);
    if (!fresh) {
      return errors::New(format::Sprintf("register: %s and %s have one uid %q: the service gave two accounts one "
                                         "uid; nothing was granted",
                                         *at->second, a.email, a.uid));
    }
  }
  return {};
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

errors::Error AccountFlow::recordsFailure() {
  std::lock_guard<std::mutex> hold(mu_);
  return recordsFailed_;
}

void AccountFlow::noteRecordsFailure(const errors::Error& err) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!recordsFailed_) recordsFailed_ = err;
}

std::string AccountFlow::unrecordedLine() {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<std::string> unrecorded;
  for (const std::string& email : sent_) {
    if (answered_.count(email) == 0) unrecorded.push_back(email);
  }
  if (unrecorded.empty()) return {};
  std::string names;
  for (size_t i = 0; i < unrecorded.size() && i < kFailuresNamed; ++i) names += (i == 0 ? "" : ", ") + unrecorded[i];
  if (unrecorded.size() > kFailuresNamed) names += format::Sprintf(" and %d more", unrecorded.size() - kFailuresNamed);
  return format::Sprintf("the service may hold up to %d accounts of this run that the %s keeps only as claimed, "
                         "never to be registered again: %s",
                         unrecorded.size(), records_->label(), names);
}

// With records, the address is claimed before the request goes out (so
// that a lost answer never has it registered twice), the answer is kept
// after it, and an address the service holds already is kept as taken.
// Once a write of the records has failed, no request goes out.
errors::Result<registerResp> AccountFlow::registerKept(const context::Context& ctx, const std::string& email,
                                                       int64_t number, std::string_view who) {
  if (records_ == nullptr) return seams_.service->Register(ctx, email, who, waitsOf(email));
  if (errors::Error failed = recordsFailure()) {
    return format::Errorf("%s: %w (no request after it)", records_->label(), failed);
  }
  if (errors::Error err = records_->Claim({{email, number}})) {
    noteRecordsFailure(err);
    return format::Errorf("%s: %w", records_->label(), err);
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    sent_.insert(email);
  }
  // Taken before the request: the code's mail comes after it, even on a
  // catcher whose clock is the same as this one.
  const int64_t sentAt = seams_.nowMillis();
  auto reg = seams_.service->Register(ctx, email, who, waitsOf(email));
  if (!reg.ok()) {
    const bool taken = isAddressTaken(reg.error());
    const bool refused = !taken && registrationLeftBy(reg.error()) == RegistrationLeft::kNothing;
    if (!taken && !refused) return reg;  // the service may hold it: the claim stays
    {
      std::lock_guard<std::mutex> hold(mu_);
      answered_.insert(email);  // the service holds nothing of this run's for it
    }
    // Kept as what the service said, so that no later run takes the
    // address for one whose answer was lost.
    errors::Error err = taken ? records_->Taken(email)
                              : records_->Stranded(email, "the service refused its registration: " +
                                                              reg.error().Message());
    if (err) {
      noteRecordsFailure(err);
      return format::Errorf("%s: %w", records_->label(), err);
    }
    if (refused) return reg;
    return errors::Wrap(reg.error().Message(), errAddressTaken);
  }
  LedgerAccount account;
  account.email = email;
  account.number = number;
  account.uid = reg->UID;
  account.challengeID = reg->ChallengeID;
  account.registeredAt = sentAt;
  account.expiresIn = reg->ExpiresIn;
  if (errors::Error err = records_->Registered(account)) {
    // The service holds the account: the report has its uid, and the
    // runner counts it as registered.
    report_.Registered(email, reg->UID);
    if (errors::Is(err, ErrSharedUID)) return leftAtService(RegistrationLeft::kAccount, err);
    noteRecordsFailure(err);
    return leftAtService(RegistrationLeft::kAccount, format::Errorf("%s: %w", records_->label(), err));
  }
  std::lock_guard<std::mutex> hold(mu_);
  answered_.insert(email);
  return reg;
}

// With records, the confirm's start is kept before it is sent and the
// confirmation after it, durable on return when the code's mail is to be
// deleted.
errors::Error AccountFlow::confirmKept(const context::Context& ctx, const std::string& email,
                                       const std::string& challengeID, const std::string& code, std::string_view who) {
  if (records_ != nullptr) {
    if (errors::Error failed = recordsFailure()) {
      return format::Errorf("%s: %w (no request after it)", records_->label(), failed);
    }
    if (errors::Error err = records_->Confirming(email)) {
      noteRecordsFailure(err);
      return format::Errorf("%s: %w", records_->label(), err);
    }
  }
  if (errors::Error err = seams_.service->Confirm(ctx, challengeID, code, who, waitsOf(email))) return err;
  if (records_ == nullptr) return {};
  if (errors::Error err = records_->Confirmed(email, settings_.mail.deleteAfterConfirm)) {
    noteRecordsFailure(err);
    return format::Errorf("%s: %w", records_->label(), err);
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
    // A code found now could not be kept: the accounts waiting end here.
    if (errors::Error failed = recordsFailure()) {
      PollResults ended;
      for (const std::string& email : waiting) {
        ended.emplace(email, format::Errorf("%s: %w (no request after it)", records_->label(), failed));
      }
      return ended;
    }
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
  const std::string unrecorded = unrecordedLine();
  if (!unrecorded.empty()) logf("%s", unrecorded);
  return errors::New(format::Sprintf("%s: %v", step, err));
}

// Step by step, each step's failure ending the run.
errors::Result<std::vector<AccountResult>> AccountFlow::one(const std::string& email, int64_t number,
                                                            std::vector<std::string>* taken) {
  const AccountSteps steps = this->steps({{email, number}}, /*named=*/false);
  auto reg = steps.registerAccount(ctx_, email);
  if (!reg.ok() && errors::Is(reg.error(), errAddressTaken)) {
    noteTaken(report_, email, reg.error());
    taken->push_back(email);
    return std::vector<AccountResult>{};
  }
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
  return std::vector<AccountResult>{{email, reg->UID}};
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
  const std::string unrecorded = unrecordedLine();
  if (!unrecorded.empty()) logf("%s", unrecorded);
  if (records_ != nullptr) {
    if (errors::Error err = records_->Sync()) logf("%s: %v", records_->label(), err);
    if (records_->pool() != nullptr) {
      logf("the pool %s keeps this run's %d confirmed accounts for the next run", records_->path(),
           firstConfirmed(records_->accounts(), -1).size());
    } else {
      logf("the accounts file %s keeps %d confirmed accounts for the next run", records_->path(),
           firstConfirmed(records_->accounts(), -1).size());
    }
  }
  return errors::New(lines.back());
}

errors::Result<std::vector<AccountResult>> AccountFlow::many(const std::vector<std::string>& addresses,
                                                             const std::map<std::string, int64_t>& numbers,
                                                             std::vector<std::string>* taken) {
  const AccountSteps steps = this->steps(numbers, /*named=*/true);
  std::vector<AccountRun> runs;
  int64_t rounds = 0;
  {
    Progress progress(static_cast<int64_t>(addresses.size()), Progress::ModeOfStandardError(),
                      Progress::StandardError());
    runs = runAccounts(ctx_, addresses, settings_.runner, steps, &progress, &rounds);
    progress.PhaseEnded();
  }
  // A taken address is no failure: a new number stands in for it.
  std::vector<AccountRun> others;
  for (AccountRun& run : runs) {
    if (!run.confirmed && errors::Is(run.err, errAddressTaken)) {
      noteTaken(report_, run.email, run.err);
      taken->push_back(run.email);
    } else {
      others.push_back(std::move(run));
    }
  }
  runs = std::move(others);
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
                                                                    const std::map<std::string, int64_t>& numbers,
                                                                    std::vector<std::string>* taken) {
  report_.Planned(addresses);
  announceRegistration(addresses, settings_.service.baseURL);
  if (errors::Error err = seams_.mailbox->Note(ctx_, addresses)) return format::Errorf("mailbox: %v", err);
  if (addresses.size() != 1) return many(addresses, numbers, taken);
  auto number = numbers.find(addresses[0]);
  return one(addresses[0], number == numbers.end() ? 1 : number->second, taken);
}

errors::Result<std::vector<AccountResult>> AccountFlow::addAccounts(int64_t missing) {
  std::vector<AccountResult> added;
  std::vector<std::string> takenAll;
  for (int round = 0; missing > 0; ++round) {
    if (round == kTakenRounds) {
      return errors::New(format::Sprintf(
          "register: the service holds %d addresses of the pattern already (%s … %s), and %d accounts are still "
          "missing; give the run a pattern of its own (-email)",
          takenAll.size(), takenAll.front(), takenAll.back(), missing));
    }
    const bool numbered = records_ != nullptr && !records_->accounts().empty();
    int64_t first = 1;
    if (records_ != nullptr) {
      auto next = records_->nextNumbers(missing);
      if (!next.ok()) return format::Errorf("%s: %v", records_->label(), next.error());
      first = *next;
    }
    const std::vector<std::string> addresses =
        numbered ? expandAddressesFrom(settings_.email, first, missing) : expandAddresses(settings_.email, missing);
    std::map<std::string, int64_t> numbers;
    if (records_ != nullptr) {
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (records_->holds(addresses[i])) {
          return errors::New(
              format::Sprintf("%s: %s holds %s already", records_->label(), records_->path(), addresses[i]));
        }
        numbers[addresses[i]] = first + static_cast<int64_t>(i);
      }
    }
    std::vector<std::string> taken;
    auto registered = registerNew(addresses, numbers, &taken);
    if (!registered.ok()) return registered.error();
    for (AccountResult& a : *registered) added.push_back(std::move(a));
    takenAll.insert(takenAll.end(), taken.begin(), taken.end());
    missing = static_cast<int64_t>(taken.size());
  }
  return added;
}

// Recovers the records' unconfirmed accounts `open`; fails when one fails
// for a reason that may pass. Returns the addresses recovered.
errors::Result<std::vector<std::string>> AccountFlow::recover(const std::vector<LedgerAccount>& open) {
  auto stepsFor = [&](const std::vector<LedgerAccount>& live) -> errors::Result<AccountSteps> {
    std::vector<int64_t> since;
    for (const LedgerAccount& a : live) since.push_back(codeMailSince(a));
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

errors::Result<std::vector<AccountResult>> AccountFlow::fromPool(StorePool& pool) {
  const int64_t count = settings_.count;
  FillOptions options;
  options.count = count;
  options.block = std::max<int64_t>(4 * settings_.runner.parallel, 1);
  errors::Error failed;
  std::set<std::string> recovered;
  int64_t made = 0;
  FillSteps steps;
  steps.addresses = [this](int64_t first, int64_t n) { return expandAddressesFrom(settings_.email, first, n); };
  steps.make = [&](const std::vector<LedgerAccount>& claimed) {
    std::map<std::string, int64_t> numbers;
    for (const LedgerAccount& a : claimed) numbers[a.email] = a.number;
    // A taken address is kept so in the pool, and the fill claims another.
    std::vector<std::string> taken;
    auto registered = registerNew(emailsOf(claimed), numbers, &taken);
    if (!registered.ok()) {
      failed = registered.error();
      return false;
    }
    made += static_cast<int64_t>(registered->size());
    return true;
  };
  steps.recover = [&](const std::vector<LedgerAccount>& taken) {
    logf("%s: taking over %d accounts of runs that are over", pool.path(), taken.size());
    auto done = recover(taken);
    if (!done.ok()) {
      failed = done.error();
      return false;
    }
    recovered.insert(done->begin(), done->end());
    return true;
  };
  steps.progress = [](const std::string& line) { logf("%s", line); };
  auto fill = fillPool(pool, ctx_, options, steps);
  // Whatever this run leaves open, a later run takes over at once.
  if (errors::Error err = pool.EndClaims()) logf("%s: %v", records_->label(), err);
  if (!fill.ok()) return format::Errorf("%s: %v", records_->label(), fill.error());
  if (fill->stopped) {
    return failed ? failed
                  : errors::New(format::Sprintf("%s: %s: this run's accounts failed", records_->label(), pool.path()));
  }
  std::vector<AccountResult> accounts;
  accounts.reserve(fill->accounts.size());
  std::set<std::string> mine;
  for (const LedgerAccount& a : pool.mine()) mine.insert(a.email);
  size_t reused = 0;
  for (LedgerAccount& a : fill->accounts) {
    if (mine.count(a.email) == 0) {
      ++reused;
      report_.Reused(a.email, a.uid);
    }
    accounts.push_back({std::move(a.email), std::move(a.uid)});
  }
  logf("%d accounts of %s: %d reused, %d recovered, %d new", accounts.size(), pool.path(), reused, recovered.size(),
       made);
  return accounts;
}

errors::Result<std::vector<AccountResult>> AccountFlow::Gather() {
  if (records_ != nullptr && records_->pool() != nullptr) return fromPool(*records_->pool());
  const int64_t count = settings_.count;
  std::vector<LedgerAccount> confirmedBefore;
  std::set<std::string> recovered;
  int64_t missing = count;
  if (records_ != nullptr) {
    const std::vector<LedgerAccount> before = records_->accounts();
    confirmedBefore = firstConfirmed(before, -1);
    const size_t reused = std::min(confirmedBefore.size(), static_cast<size_t>(count));
    const std::vector<LedgerAccount> open = unconfirmed(before);
    const std::vector<LedgerAccount> claimed = inState(before, AccountState::kClaimed);
    logf("accounts file %s: %d confirmed accounts, %d unconfirmed, %d stranded; reusing %d", records_->path(),
         confirmedBefore.size(), open.size(), before.size() - confirmedBefore.size() - open.size() - claimed.size(),
         reused);
    noteClaimed(report_, records_->path(), claimed);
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
    auto registered = addAccounts(missing);
    if (!registered.ok()) return registered.error();
    added = std::move(*registered);
  }
  if (records_ == nullptr) {
    if (errors::Error err = distinctUIDs(added)) return err;
    return added;
  }

  if (errors::Error err = records_->Sync()) return format::Errorf("%s: %v", records_->label(), err);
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
