// How a run ends: the end it returns, the error form its steps pass up,
// and what the ends that do not return (a signal, the store handle) record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// How a run ended. A failed run's message is its last line, without the
// progress prefix; a succeeded run's says what it did, for the report.
struct RunEnd {
  int status = 0;
  std::string message;
  std::vector<AccountResult> accounts;  // the run's accounts, once it has them all
  std::string tenantID;                 // once the store phase found it
  bool written = false;                 // the result was handed over
};

// A step's failure that ends the run with `status` (not 1) and the last line `message`.
errors::Error endingWith(int status, std::string message);

// The status that a failure `err` ends the run with: endingWith's, else 1.
int endStatus(const errors::Error& err);

// What stays done when the result of a run is lost: its accounts, and in a
// full run the grants, for the run's last message.
std::string doneAnyway(size_t accounts, bool granted);

// Writes the report of a run that ends with `status` and the last line
// `message`, with `figures`; a report that cannot be written is said in one line.
void recordEnd(RunReport& report, int status, std::string_view message, const ReportFigures& figures,
               std::optional<int> signal = std::nullopt);

// What a signal that ends the process leaves undone: the report, the
// temporary result file (local, at once), the claims of the pool in the
// store and the seed lock's lease.
void recordEndBySignal(RunReport& report, int sig);

// What a store that cannot be used leaves undone: the pool's claims, the
// seed lock's lease and the report.
void recordEndByStore(RunReport& report, const errors::Error& err);

}  // namespace brimwell::cmd
