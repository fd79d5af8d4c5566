// The accounts of a run, one path for one account and for many, with or
// without records kept across runs: the records' accounts first, then
// those an earlier run left unconfirmed and that can be recovered, then new
// ones. One place orders what an account's steps note in the report, keep
// in the records and send to the service and the mailbox.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/command/pool/store_pool.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/command/run/peers.hpp"
#include "internal/command/run/run_settings.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

class AccountFlow {
 public:
  // `records` may be null: nothing is kept across runs.
  AccountFlow(const context::Context& ctx, const RunSettings& settings, const RunSeams& seams, RunReport& report,
              AccountRecords* records)
      : ctx_(ctx), settings_(settings), seams_(seams), report_(report), records_(records) {}

  // The run's settings.count accounts, every one confirmed; an error (the
  // run's last line) when the set cannot be made.
  errors::Result<std::vector<AccountResult>> Gather();

 private:
  // The steps of an account as the runner calls them; `named`: messages
  // name the account (a run of many). An account is kept in the records
  // as numbered in `numbers` (0 when it is not there).
  AccountSteps steps(std::map<std::string, int64_t> numbers, bool named);
  RateLimitObserver waitsOf(const std::string& email) const;
  errors::Result<registerResp> registerKept(const context::Context& ctx, const std::string& email, int64_t number,
                                            std::string_view who);
  errors::Error confirmKept(const context::Context& ctx, const std::string& email, const std::string& challengeID,
                            const std::string& code, std::string_view who);
  void deleteMailIfAsked(const context::Context& ctx, const std::string& id, std::string_view who);

  // The accounts registered and confirmed; the addresses the service
  // answered it holds already go into *taken (with records only; without,
  // that answer fails the run as any other).
  errors::Result<std::vector<AccountResult>> one(const std::string& email, int64_t number,
                                                 std::vector<std::string>* taken);
  errors::Result<std::vector<AccountResult>> many(const std::vector<std::string>& addresses,
                                                  const std::map<std::string, int64_t>& numbers,
                                                  std::vector<std::string>* taken);
  errors::Result<std::vector<AccountResult>> registerNew(const std::vector<std::string>& addresses,
                                                         const std::map<std::string, int64_t>& numbers,
                                                         std::vector<std::string>* taken);
  // `missing` new accounts, in rounds while the service answers that it
  // holds some of the addresses already: each is kept as taken and the next
  // number stands in for it.
  errors::Result<std::vector<AccountResult>> addAccounts(int64_t missing);
  // The first failure to write the records; empty while there is none.
  errors::Error recordsFailure();
  // Notes `err`, a failure to write the records, as the first one if it is.
  void noteRecordsFailure(const errors::Error& err);
  // A line naming the registrations of this run that the service may hold
  // and the records do not keep as registered; empty when there are none.
  std::string unrecordedLine();
  errors::Result<std::vector<std::string>> recover(const std::vector<LedgerAccount>& open);
  // The accounts of a pool in the store, filled with whatever other runs
  // fill it at the same time (fillPool).
  errors::Result<std::vector<AccountResult>> fromPool(StorePool& pool);
  void reportFailures(const std::vector<AccountRun>& runs);
  errors::Error failAccount(const std::string& email, std::string_view step, const errors::Error& err);
  errors::Error failures(const std::vector<std::string>& lines);

  const context::Context& ctx_;
  const RunSettings& settings_;
  const RunSeams& seams_;
  RunReport& report_;
  AccountRecords* records_;

  std::mutex mu_;
  errors::Error recordsFailed_;
  // Registrations sent, and those the records keep the service's answer of.
  std::set<std::string> sent_, answered_;
};

}  // namespace brimwell::cmd
