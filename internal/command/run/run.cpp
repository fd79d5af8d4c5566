#include "internal/command/run/run.hpp"

#include <thread>

#include "internal/command/console/log.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/report/report_file.hpp"
#include "internal/command/run/account_flow.hpp"
#include "internal/command/run/seed_lock_hold.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

Run::Run(const RunSettings& settings, RunSeams seams, RunReport& report)
    : settings_(settings), seams_(std::move(seams)), report_(report) {}

Run::~Run() {
  if (cancel_) cancel_();
}

RunEnd Run::failed(const errors::Error& err, RunEnd end) const {
  end.status = endStatus(err);
  end.message = err.Message();
  return end;
}

// The report, the result file and, for a Secret, the room the result needs
// are checked before any request: none of them can be mended later.
errors::Error Run::checkFiles() {
  const RunSettings& s = settings_;
  if (!s.report.path.empty()) {
    if (errors::Error err = checkReportPath(s.report.path, s.output.file, s.ledger.path)) {
      return endingWith(2, err.Message());
    }
    report_.Start(s.report, seams_.startedAt);
  }
  if (errors::Error err = checkOutputFile(s.output)) return endingWith(2, err.Message());
  // A result that cannot fit whatever the service answers is refused before
  // any account is made for it. The addresses of an accounts file are no
  // shorter than these: the same pattern with as many distinct numbers.
  if (s.output.format == kOutputK8sSecret && !s.revoke) {
    if (errors::Error err = checkOutputFits(s.output, expandAddresses(s.email, s.count), s.service.password)) {
      return endingWith(2, err.Message());
    }
  }
  return {};
}

// Before the store and any request: records that cannot be used leave
// nothing behind, and another run on them is waited for.
errors::Error Run::openRecords(const context::Context& ctx) {
  const LedgerSettings& ledger = settings_.ledger;
  // The result replaces its file whole: on the accounts file it would put an
  // end to every account kept there.
  if (!settings_.output.file.empty() && file::sameFile(settings_.output.file, ledger.path)) {
    return endingWith(
        2, format::Sprintf("accounts file: %s is the -output-file too: give the result a file of its own", ledger.path));
  }
  auto records = seams_.openRecords(ctx, ledger, [](const std::string& line) { logf("%s", line); });
  if (!records.ok()) {
    const std::string message = format::Sprintf("accounts file: %v", records.error());
    return errors::Is(records.error(), ErrLedgerLocked) ? errors::New(message) : endingWith(2, message);
  }
  records_ = std::move(*records);
  return {};
}

// -revoke: removes the tenant_admin grants of the records' accounts.
RunEnd Run::revoke(const context::Context& ctx, const mongo::Conf& conf) {
  // The options refuse it; settings built otherwise get the same answer.
  if (records_ == nullptr) {
    return failed(endingWith(2, "-revoke removes the grants of an accounts file: give -accounts"));
  }
  std::vector<std::string> uids;
  for (const LedgerAccount& a : records_->accounts()) uids.push_back(a.uid);
  const std::string tenantID = records_->tenantID();
  if (!tenantID.empty()) report_.TenantID(tenantID);
  int64_t removed = 0;
  // Records without a tenant id were never granted anything: no request.
  if (!tenantID.empty() && !uids.empty()) {
    auto revoked = seams_.store->RevokeAdmins(ctx, conf, tenantID, uids);
    if (!revoked.ok()) return failed(errors::New(format::Sprintf("revoke tenant_admin: %v", revoked.error())));
    removed = *revoked;
  }
  RunEnd end;
  end.tenantID = tenantID;
  end.message = format::Sprintf("revoke: removed %d tenant_admin grants of the %d accounts of %s (tenant_id=%s)",
                                removed, uids.size(), records_->path(), tenantID);
  logf("%s", end.message);
  return end;
}

// The store phase of a full run for the confirmed accounts `uids`; returns
// the tenant id. With records the tenant id is kept there before anything
// is granted, and must be the one they hold.
errors::Result<std::string> Run::grantAdmins(const context::Context& ctx, const std::vector<std::string>& uids) {
  Store& store = *seams_.store;
  SeedLockHold hold(store);
  // The lease is taken while the tenant is looked up: neither needs the
  // other. A tenant that is not found stops the wait for a held lease.
  auto [lockCtx, stopLocking] = context::WithCancel(ctx);
  errors::Error lockErr;
  std::thread locking([&, lockCtx = lockCtx] { lockErr = store.TakeSeedLock(lockCtx); });
  auto tenantID = settings_.tenantID.empty() ? store.ResolveTenantID(ctx, settings_.service.tenant)
                                             : errors::Result<std::string>(settings_.tenantID);
  if (!tenantID.ok()) stopLocking();
  locking.join();
  auto fail = [](std::string_view step, const errors::Error& err) {
    return errors::New(format::Sprintf("%s: %v", step, err));
  };
  if (!tenantID.ok()) return fail("resolve tenant", tenantID.error());
  if (errors::Error err = checkOutputValue(settings_.output, "tenant id", *tenantID)) {
    return fail("resolve tenant", err);
  }
  logf("tenant_id=%s", *tenantID);
  report_.TenantID(*tenantID);
  if (records_ != nullptr) {
    if (errors::Error err = records_->RecordTenantID(*tenantID)) return fail("resolve tenant", err);
  }
  if (lockErr) return fail("seed lock", lockErr);
  auto seeded = store.SeedRoles(ctx, *tenantID, uids);
  if (!seeded.ok()) return fail("seed roles", seeded.error());
  report_.Seeded({seeded->Counts.CatalogUpserted, seeded->Counts.RolesUpserted, seeded->Counts.RolePermissionSet,
                  seeded->Repaired.Empty() ? "" : seeded->Repaired.String()});
  auto roleID = store.AssignAdmins(ctx, *tenantID, uids, *seeded);
  if (!roleID.ok()) return fail("assign tenant_admin", roleID.error());
  report_.Granted(*roleID);
  if (errors::Error err = hold.Release()) return fail("seed lock", err);
  if (uids.size() == 1) {
    logf("tenant_admin role_id=%s assigned", *roleID);
  } else {
    logf("tenant_admin role_id=%s assigned to %d admins", *roleID, uids.size());
  }
  return *tenantID;
}

// Writes the result; a result that no Secrets can hold ends the run with
// status 2 (a matter of the options, as for a result file that cannot be
// written), any other failure with 1, each saying what stays done.
errors::Error Run::handOver(RunEnd& end) {
  errors::Error err = writeAccounts(settings_.output, end.accounts, settings_.service.password, end.tenantID);
  if (!err) {
    end.written = true;
    return {};
  }
  const std::string message = format::Sprintf("%v; %s", err, doneAnyway(end.accounts.size(), !settings_.dryRun));
  return errors::Is(err, ErrSecretTooLarge) ? endingWith(2, message) : errors::New(message);
}

RunEnd Run::Execute() {
  if (errors::Error err = checkFiles()) return failed(err);
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), settings_.timeout);
  cancel_ = cancel;
  mongo::Conf conf = settings_.store;
  conf.CheckDeadline = ctx.Deadline();
  if (!settings_.ledger.path.empty()) {
    if (errors::Error err = openRecords(ctx)) return failed(err);
  }
  if (settings_.revoke) return revoke(ctx, conf);
  if (!settings_.dryRun) seams_.store->Open(ctx, conf, !settings_.tenantID.empty());

  RunEnd end;
  auto accounts = AccountFlow(ctx, settings_, seams_, report_, records_.get()).Gather();
  if (!accounts.ok()) return failed(accounts.error());
  end.accounts = std::move(*accounts);
  if (!settings_.dryRun) {
    std::vector<std::string> uids;
    uids.reserve(end.accounts.size());
    for (const AccountResult& account : end.accounts) uids.push_back(account.uid);
    auto tenantID = grantAdmins(ctx, uids);
    if (!tenantID.ok()) return failed(tenantID.error(), std::move(end));
    end.tenantID = std::move(*tenantID);
  }
  if (errors::Error err = handOver(end)) return failed(err, std::move(end));
  cancel();
  end.message = doneAnyway(end.accounts.size(), !settings_.dryRun);
  return end;
}

}  // namespace brimwell::cmd
