#include "cmd/brimwell/run_end.hpp"

#include <unistd.h>

#include <cstdio>

#include <optional>
#include <string_view>

#include "internal/command/console/log.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/options/version.hpp"
#include "internal/command/report/report_file.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/operation_tally.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BRIMWELL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMWELL_LEAK_CHECKED 1
#endif
#endif
#ifdef BRIMWELL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace brimwell::cmd {
namespace {

ReportFigures reportFigures() {
  const mongo::OperationTally store = mongo::Tally();
  return {store.operations, store.roundTrips, mailboxRequestsSent()};
}

// Writes the report of a run that ends with `status` and the last line
// `message`; a report that cannot be written is said in one line.
void reportEnd(int status, std::string_view message, std::optional<int> signal = std::nullopt) {
  if (errors::Error err = runReport().Finish(status, message, reportFigures(), signal)) logf("%v", err);
}

// For exitWith and exitf.
void reportExit(int status, std::string_view message) { reportEnd(status, message); }

}  // namespace

RunReport& runReport() {
  static RunReport* report = new RunReport;  // used by the hooks while the process ends
  return *report;
}

void startReport(std::chrono::system_clock::time_point startedAt, const text::Masker& masker) {
  if (flagReport.empty()) return;
  if (errors::Error err = checkReportPath(flagReport, flagOutputFile, flagAccounts)) exitWith(2, "%v", err);
  std::string version = versionLine();
  if (!version.empty() && version.back() == '\n') version.pop_back();
  runReport().Start({flagReport, std::move(version), flagDryRun, masker}, startedAt);
  setBeforeExit(reportExit);
}

// The registration settings for `email`, whose rate-limit waits go into the report.
RegistrationSettings reportingWaits(const RegistrationSettings& service, const std::string& email) {
  RegistrationSettings settings = service;
  if (runReport().On()) {
    settings.onRateLimitWait = [email](const RateLimitWait& w) {
      runReport().RateLimitWait(email, w.step, w.status, w.wait);
    };
  }
  return settings;
}

// What the libraries would release at exit (OpenSSL's tables, the driver's
// SASL plugins) the system releases anyway, and their teardown would read in
// pages of them that the run never needed (about 0.7 MiB of resident memory
// at the end of a run). Builds with the leak checker check for leaks here
// instead.
[[noreturn]] void endSucceededRun(const std::string& message) {
  if (errors::Error err = runReport().Finish(0, message, reportFigures())) exitf("%v; %s", err, message);
  std::fflush(nullptr);
#ifdef BRIMWELL_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  _exit(0);
}

void giveBackSeedLock() { (void)releaseSeedLock(); }

void beforeEndBySignal(int sig) {
  const std::chrono::nanoseconds grace = kSignalGrace;
  reportEnd(128 + sig, format::Sprintf("ended by signal %d, still running %v after it", sig, grace), sig);
  file::removeTemporaryFiles();
  giveBackSeedLock();
}

void beforeStoreExit(const errors::Error& err) {
  giveBackSeedLock();
  reportEnd(2, err.Message());
}

std::string doneAnyway(size_t accounts, bool granted) {
  if (granted) {
    if (accounts == 1) return "the store was written: the registered account holds tenant_admin";
    return format::Sprintf("the store was written: the %d registered accounts hold tenant_admin", accounts);
  }
  if (accounts == 1) return "the account is registered at the service (a dry run: the store was not written)";
  return format::Sprintf("the %d accounts are registered at the service (a dry run: the store was not written)",
                         accounts);
}

void handOver(const OutputSettings& output, const std::vector<AccountResult>& accounts, const std::string& tenantID) {
  if (errors::Error err = writeAccounts(output, accounts, flagPassword, tenantID)) {
    if (errors::Is(err, ErrSecretTooLarge)) {
      exitWith(2, "%v; %s", err, doneAnyway(accounts.size(), !flagDryRun));
    }
    exitf("%v; %s", err, doneAnyway(accounts.size(), !flagDryRun));
  }
}

}  // namespace brimwell::cmd
