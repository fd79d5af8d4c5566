// The report of a run (-report FILE): what became of each account, what the
// store phase did and how the run ended, noted while the run goes on and
// written once, as it ends, whichever way it ends. Under GitHub Actions the
// same record also ends as the step's summary and, for a failed run, an
// annotation (step_summary.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/report/report_record.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

struct ReportSettings {
  std::string path;     // the report file; empty for none
  std::string version;  // the -version line, without its newline
  bool dryRun = false;
  bool check = false;   // -check
  std::string stepSummary;  // the step summary file to append to; empty for none
  // A failed run writes workflowErrorLine with its message to standard output.
  bool annotateFailure = false;
  // Every message goes through it: a text the run did not write itself (an
  // error's message) may quote an answer from outside. Empty: as it is.
  text::Masker mask;
};

// True when `s` names somewhere to write to: a report file, a step summary
// or the annotation.
inline bool reportWanted(const ReportSettings& s) {
  return !s.path.empty() || !s.stepSummary.empty() || s.annotateFailure;
}

// The figures the run's end reads from the store layer and the mailbox.
struct ReportFigures {
  int64_t storeOperations = 0;
  int64_t storeRoundTrips = 0;
  int64_t mailboxRequests = 0;
};

// Every method is safe from any thread, and does nothing until Start.
class RunReport {
 public:
  RunReport() = default;
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Turns the report on; the run started at `startedAt`.
  void Start(ReportSettings settings,
             std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now());
  bool On() const;

  // The accounts the run means to make, in order; each is not_started until
  // a note below says otherwise. Accounts first named by another note come
  // after them.
  void Planned(const std::vector<std::string>& addresses);

  // The registration of `address` is about to be sent: its time to confirm
  // is counted from now.
  void Registering(const std::string& address);
  void Registered(const std::string& address, const std::string& uid);
  // Its code came; the confirm is about to be sent.
  void Confirming(const std::string& address);
  void Confirmed(const std::string& address);
  void Reused(const std::string& address, const std::string& uid);
  void Recovered(const std::string& address, const std::string& uid);
  void Stranded(const std::string& address, const std::string& uid, std::string_view why);
  // `address` failed at `step` with `message` (masked in the report).
  void Failed(const std::string& address, std::string_view step, std::string_view message);
  void RateLimitWait(const std::string& address, std::string_view step, long status, std::chrono::nanoseconds wait);

  void TenantID(const std::string& tenantID);
  void Seeded(const SeedRecord& seed);
  void Granted(const std::string& roleID);

  // A check of -check passed: `result` says what it found of `peer`.
  void Checked(const std::string& peer, const std::string& result);

  // The report as it stands, for a run that ends now with `status` and the
  // last line `message` (masked), by `signal` when one ends it.
  ReportRecord Record(int status, std::string_view message, const ReportFigures& figures,
                      std::optional<int> signal = std::nullopt) const;

  // Writes Record(...) where the settings say, once: to the report file
  // (writeReportFile), appended to the step summary (masked once more as a
  // whole), and for a status other than 0 the annotation line. A later call,
  // or one while another is writing that does not finish within a second,
  // writes nothing and returns the empty error. The error is the report
  // file's, else the summary's.
  errors::Error Finish(int status, std::string_view message, const ReportFigures& figures,
                       std::optional<int> signal = std::nullopt);

 private:
  AccountRecord& accountLocked(const std::string& address);
  std::string maskedLocked(std::string_view text) const;

  mutable std::mutex mu_;
  bool on_ = false;
  ReportSettings settings_;
  std::chrono::system_clock::time_point startedAt_;
  std::vector<AccountRecord> accounts_;
  std::map<std::string, size_t> byAddress_;
  std::map<std::string, std::chrono::steady_clock::time_point> registering_;
  StoreRecord store_;
  std::vector<CheckRecord> checks_;

  std::timed_mutex finishing_;
  bool finished_ = false;  // under finishing_
};

}  // namespace brimwell::cmd
