// A run of the command, from its settings to its end: the report started,
// the files checked, the accounts file opened, the store reached, the
// accounts gathered, the store phase, the result handed over.
//
// Nothing here ends the process (but the store handle, when the store cannot
// be used): every failure comes back as the run's end, which the caller
// makes the process's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/command/report/run_report.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/command/run/peers.hpp"
#include "internal/command/run/run_end.hpp"
#include "internal/command/run/run_settings.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

class Run {
 public:
  // `settings`, the peers of `seams` and `report` outlive the object.
  Run(const RunSettings& settings, RunSeams seams, RunReport& report);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs it, once. The accounts file's lock is held until the object goes
  // (and the live store keeps its handles): a caller that ends the process
  // on return keeps both meanwhile, so that no end waits for their threads.
  RunEnd Execute();

 private:
  errors::Error checkFiles();
  errors::Error openRecords(const context::Context& ctx);
  RunEnd revoke(const context::Context& ctx, const mongo::Conf& conf);
  // -check (run_check.cpp): the checks of a run in its order, nothing changed.
  RunEnd check(const context::Context& ctx, const mongo::Conf& conf);
  void passed(const std::string& peer, const std::string& result);
  errors::Error checkRecordsFile(const context::Context& ctx);
  errors::Error checkStoreAt(const context::Context& ctx, const mongo::Conf& conf);
  errors::Error checkMailboxAt(const context::Context& ctx);
  errors::Error checkServiceAt(const context::Context& ctx);
  errors::Result<std::string> grantAdmins(const context::Context& ctx, const std::vector<std::string>& uids);
  errors::Error handOver(RunEnd& end);
  RunEnd failed(const errors::Error& err, RunEnd end = {}) const;

  const RunSettings& settings_;
  RunSeams seams_;
  RunReport& report_;
  std::unique_ptr<AccountRecords> records_;
  context::CancelFunc cancel_;
};

}  // namespace brimwell::cmd
