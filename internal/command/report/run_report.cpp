#include "internal/command/report/run_report.hpp"

#include <unistd.h>

#include <utility>

#include "internal/command/report/report_file.hpp"
#include "internal/command/report/report_json.hpp"
#include "internal/command/report/step_summary.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {
namespace {

int64_t millisOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void RunReport::Start(ReportSettings settings, std::chrono::system_clock::time_point startedAt) {
  std::lock_guard<std::mutex> hold(mu_);
  settings_ = std::move(settings);
  startedAt_ = startedAt;
  on_ = true;
}

bool RunReport::On() const {
  std::lock_guard<std::mutex> hold(mu_);
  return on_;
}

AccountRecord& RunReport::accountLocked(const std::string& address) {
  auto [it, added] = byAddress_.emplace(address, accounts_.size());
  if (added) {
    accounts_.emplace_back();
    accounts_.back().address = address;
  }
  return accounts_[it->second];
}

std::string RunReport::maskedLocked(std::string_view text) const {
  return settings_.mask.Mask(text);
}

void RunReport::Planned(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  for (const std::string& address : addresses) accountLocked(address);
}

void RunReport::Registering(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.end = AccountEnd::kUnfinished;
  a.step = "register";
  registering_[address] = now;
}

void RunReport::Registered(const std::string& address, const std::string& uid) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.uid = uid;
  a.end = AccountEnd::kUnfinished;
  a.step = "poll OTP";
}

void RunReport::Confirming(const std::string& address) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.end = AccountEnd::kUnfinished;
  a.step = "register/confirm";
}

void RunReport::Confirmed(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  auto since = registering_.find(address);
  // An account registered by an earlier run is recovered, not confirmed:
  // its time to confirm is not this run's.
  a.end = since == registering_.end() ? AccountEnd::kRecovered : AccountEnd::kConfirmed;
  a.step.clear();
  a.message.clear();
  if (since != registering_.end()) a.timeToConfirmMs = millisOf(now - since->second);
}

void RunReport::Reused(const std::string& address, const std::string& uid) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.uid = uid;
  a.end = AccountEnd::kReused;
}

void RunReport::Recovered(const std::string& address, const std::string& uid) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.uid = uid;
  a.end = AccountEnd::kRecovered;
  a.step.clear();
  a.message.clear();
}

void RunReport::Stranded(const std::string& address, const std::string& uid, std::string_view why) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.uid = uid;
  a.end = AccountEnd::kStranded;
  a.step.clear();
  a.message = maskedLocked(why);
}

void RunReport::Failed(const std::string& address, std::string_view step, std::string_view message) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  AccountRecord& a = accountLocked(address);
  a.end = AccountEnd::kFailed;
  a.step = std::string(step);
  a.message = maskedLocked(message);
}

void RunReport::RateLimitWait(const std::string& address, std::string_view step, long status,
                              std::chrono::nanoseconds wait) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  accountLocked(address).rateLimitWaits.push_back({std::string(step), status, millisOf(wait)});
}

void RunReport::TenantID(const std::string& tenantID) {
  std::lock_guard<std::mutex> hold(mu_);
  store_.tenantID = tenantID;
}

void RunReport::Seeded(const SeedRecord& seed) {
  std::lock_guard<std::mutex> hold(mu_);
  store_.seed = seed;
}

void RunReport::Granted(const std::string& roleID) {
  std::lock_guard<std::mutex> hold(mu_);
  store_.roleID = roleID;
}

void RunReport::Checked(const std::string& peer, const std::string& result) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!on_) return;
  checks_.push_back({peer, maskedLocked(result)});
}

ReportRecord RunReport::Record(int status, std::string_view message, const ReportFigures& figures,
                               std::optional<int> signal) const {
  std::lock_guard<std::mutex> hold(mu_);
  ReportRecord record;
  record.run.version = settings_.version;
  record.run.startedAt = startedAt_;
  record.run.endedAt = std::chrono::system_clock::now();
  record.run.exitStatus = status;
  record.run.signal = signal;
  record.run.message = maskedLocked(message);
  record.run.dryRun = settings_.dryRun;
  record.run.check = settings_.check;
  record.checks = checks_;
  record.accounts = accounts_;
  record.store = store_;
  record.store.operations = figures.storeOperations;
  record.store.roundTrips = figures.storeRoundTrips;
  record.mailboxRequests = figures.mailboxRequests;
  return record;
}

errors::Error RunReport::Finish(int status, std::string_view message, const ReportFigures& figures,
                                std::optional<int> signal) {
  if (!On()) return {};
  std::unique_lock<std::timed_mutex> hold(finishing_, std::chrono::seconds(1));
  if (!hold.owns_lock() || finished_) return {};
  finished_ = true;
  ReportSettings settings;
  {
    std::lock_guard<std::mutex> data(mu_);
    settings = settings_;
  }
  const ReportRecord record = Record(status, message, figures, signal);
  if (settings.annotateFailure && status != 0) {
    logger::WriteLocked(STDOUT_FILENO, workflowErrorLine(record.run.message));
  }
  errors::Error summaryErr;
  if (!settings.stepSummary.empty()) {
    summaryErr = appendStepSummary(settings.stepSummary, settings.mask.Mask(stepSummaryMarkdown(record)));
  }
  if (settings.path.empty()) return summaryErr;
  errors::Error reportErr = writeReportFile(settings.path, reportJSON(record));
  return reportErr ? reportErr : summaryErr;
}

}  // namespace brimwell::cmd
