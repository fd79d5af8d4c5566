#include "cmd/brimwell/registering.hpp"

#include <set>

#include "cmd/brimwell/kept_accounts.hpp"
#include "cmd/brimwell/root_settings.hpp"
#include "cmd/brimwell/run_end.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/progress.hpp"
#include "internal/command/output/output.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/outside_text.hpp"

namespace brimwell::cmd {
namespace {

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

// Ends the run for `email`'s failure `err` at `step`, noted in the report.
[[noreturn]] void failAccount(const std::string& email, std::string_view step, const errors::Error& err) {
  runReport().Failed(email, step, err.Message());
  exitf("%s: %v", step, err);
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

}  // namespace

void announceRegistration(const std::vector<std::string>& addresses, const std::string& baseURL) {
  if (addresses.size() == 1) {
    logf("registering admin %s @ %s", addresses[0], baseURL);
  } else {
    logf("registering %d admins %s … %s @ %s", addresses.size(), addresses.front(), addresses.back(), baseURL);
  }
}

AccountResult registerOne(const context::Context& ctx, const std::string& email, Registering& with,
                          int64_t number) {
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

void reportFailures(const std::vector<AccountRun>& runs) {
  for (const AccountRun& run : runs) {
    if (run.confirmed) continue;
    if (!run.uid.empty()) runReport().Registered(run.email, run.uid);
    // An account that failed before any step had begun failed at its registration.
    runReport().Failed(run.email, run.step.empty() ? "register" : run.step, run.err ? run.err.Message() : "");
  }
}

[[noreturn]] void exitForFailures(const std::vector<std::string>& failures, Ledger* ledger) {
  for (size_t i = 0; i + 1 < failures.size(); ++i) logf("%s", failures[i]);
  if (ledger != nullptr) {
    if (errors::Error err = ledger->Sync()) logf("accounts file: %v", err);
    logf("the accounts file %s keeps %d confirmed accounts for the next run", ledger->path(),
         firstConfirmed(ledger->accounts(), -1).size());
  }
  exitf("%s", failures.back());
}

std::vector<AccountResult> registerMany(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       Registering& with, const std::map<std::string, int64_t>& numbers) {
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

}  // namespace brimwell::cmd
