// The ends of a run and its report (-report): every end writes the report,
// the hooks of the ends that signals and the store layer make too, and the
// ends of a run that took the seed lock give it back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/console/log.hpp"
#include "internal/command/output/accounts_output.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// The run's report (-report); off without one. Every end of the run writes
// it, the hooks of the ends that other threads or the store layer make too.
RunReport& runReport();

// Checks -report beside the other files of the run (status 2 when it cannot
// be used) and turns the report on; its messages go through `masker`.
void startReport(std::chrono::system_clock::time_point startedAt, const text::Masker& masker);

// The registration settings for `email`, whose rate-limit waits go into the report.
RegistrationSettings reportingWaits(const RegistrationSettings& service, const std::string& email);

// Ends a run that succeeded, once its output is out, as the failed ends do:
// at once; `message` says what it did (for the report, which fails the run
// when it cannot be written).
[[noreturn]] void endSucceededRun(const std::string& message);

// Gives back the seed lock, ignoring how: for the ends of a run that fail anyway.
void giveBackSeedLock();

// What a signal that ends the process leaves undone: the report, the
// temporary result file (local, at once) and the seed lock's lease.
void beforeEndBySignal(int sig);

// What a store that cannot be used leaves undone: the seed lock's lease and the report.
void beforeStoreExit(const errors::Error& err);

// What stays done when the result of a run is lost: its accounts, and in a
// full run the grants, for the run's last message.
std::string doneAnyway(size_t accounts, bool granted);

// Writes the result, or ends the run saying what its end leaves behind: with
// status 2 for a result that no Secret can hold (a matter of the options, as
// for a result file that cannot be written), else 1.
void handOver(const OutputSettings& output, const std::vector<AccountResult>& accounts, const std::string& tenantID);

// exitf, once the seed lock is given back.
template <typename... A>
[[noreturn]] void exitfReleasingSeedLock(std::string_view format, const A&... a) {
  giveBackSeedLock();
  exitf(format, a...);
}

}  // namespace brimwell::cmd
