// The registration of a run's accounts: one step by step, or many at once
// through the account runner, each code read from the run's mailbox.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/output/accounts_output.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/context/context.hpp"

namespace brimwell::cmd {

// What registering the run's accounts works with: the mailbox the codes come
// from and, for a run that keeps its accounts, the accounts file.
struct Registering {
  RegistrationSettings service;
  MailboxSettings mail;
  OutputSettings output;
  RunMailbox* mailbox = nullptr;
  Ledger* ledger = nullptr;
};

// The run's first progress line, written before the mailbox is read.
void announceRegistration(const std::vector<std::string>& addresses, const std::string& baseURL);

// One account, step by step, each step's failure ending the run; with a
// ledger it is kept there as the address numbered `number`.
AccountResult registerOne(const context::Context& ctx, const std::string& email, Registering& with,
                          int64_t number = 1);

// The steps of the accounts of a run of many; with a ledger each is kept
// there, numbered as `numbers` gives.
AccountSteps accountSteps(Registering& with, std::map<std::string, int64_t> numbers);

// Notes the failed accounts of `runs` in the report.
void reportFailures(const std::vector<AccountRun>& runs);

// Ends the run for the failed accounts of `failures` (failureReport's
// lines); with a `ledger`, says what it keeps for the next run.
[[noreturn]] void exitForFailures(const std::vector<std::string>& failures, Ledger* ledger);

// Every account of `addresses` at once; when any fails, names the failed
// ones and ends the run. With a ledger each is kept there.
std::vector<AccountResult> registerMany(const context::Context& ctx, const std::vector<std::string>& addresses,
                                        Registering& with, const std::map<std::string, int64_t>& numbers = {});

}  // namespace brimwell::cmd
