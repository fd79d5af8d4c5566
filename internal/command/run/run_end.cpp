#include "internal/command/run/run_end.hpp"

#include <chrono>
#include <memory>

#include "internal/command/console/log.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/run/live_peers.hpp"
#include "internal/command/run/pool_records.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

struct EndStatus : errors::Detail {
  explicit EndStatus(int s) : status(s) {}
  int status;
};

}  // namespace

errors::Error endingWith(int status, std::string message) {
  return errors::WithDetail(std::move(message), std::make_shared<EndStatus>(status));
}

int endStatus(const errors::Error& err) {
  const EndStatus* end = errors::As<EndStatus>(err);
  return end == nullptr ? 1 : end->status;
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

void recordEnd(RunReport& report, int status, std::string_view message, const ReportFigures& figures,
               std::optional<int> signal) {
  if (errors::Error err = report.Finish(status, message, figures, signal)) logf("%v", err);
}

void recordEndBySignal(RunReport& report, int sig) {
  const std::chrono::nanoseconds grace = kSignalGrace;
  recordEnd(report, 128 + sig, format::Sprintf("ended by signal %d, still running %v after it", sig, grace),
            liveFigures(), sig);
  file::removeTemporaryFiles();
  // The process ends anyway; what is not given back ends with its lease.
  endProcessClaims();
  (void)releaseSeedLock();
}

void recordEndByStore(RunReport& report, const errors::Error& err) {
  // The store cannot be used: what is not given back ends with its lease.
  endProcessClaims();
  (void)releaseSeedLock();
  recordEnd(report, 2, err.Message(), liveFigures());
}

}  // namespace brimwell::cmd
