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

namespace {

// The last line of a run given one file under two names: the first of the
// two (the report, the accounts file, the result, in that order) is the one
// that would be written over the other.
std::string sharedFileMessage(const file::RunPath& written, const file::RunPath& other) {
  struct Kind {
    const char* label;
    const char* subject;  // how its messages begin
    const char* named;    // how another's message names it
    const char* whose;    // what wants a file of its own
  };
  static constexpr Kind kinds[] = {
      {"-report", "report file", "-report", "the report"},
      {"-accounts", "accounts file", "-accounts file", "the accounts"},
      {"-output-file", "output file", "-output-file", "the result"},
  };
  auto kindOf = [](const file::RunPath& p) -> const Kind* {
    for (const Kind& k : kinds) {
      if (p.label == k.label) return &k;
    }
    return nullptr;
  };
  const Kind* w = kindOf(written);
  const Kind* o = kindOf(other);
  if (w == nullptr) return format::Sprintf("%s and %s name one file", written.label, other.label);
  // The accounts file beside the result: the result is what would replace it.
  const char* whose = (o != nullptr && w == &kinds[1]) ? o->whose : w->whose;
  return format::Sprintf("%s: %s is the %s too: give %s a file of its own", w->subject, written.path,
                         o != nullptr ? o->named : other.label.c_str(), whose);
}

}  // namespace

RunEnd Run::failed(const errors::Error& err, RunEnd end) const {
  end.status = endStatus(err);
  end.message = err.Message();
  return end;
}

// The report, the result file and, for a Secret, the room the result needs
// are checked before any request: none of them can be mended later.
errors::Error Run::checkFiles() {
  const RunSettings& s = settings_;
  // Told apart by what they resolve to, made yet or not: a file written
  // over another would lose what that one holds (the result, replacing the
  // accounts file whole, every account kept there). Before the report is
  // started, which a failed run writes too.
  // A pool in the store ("store:NAME") names no file.
  const std::string accountsFile = isStorePool(s.ledger.path) ? "" : s.ledger.path;
  std::vector<file::RunPath> paths = {{"-report", s.report.path, true},
                                      {"-accounts", accountsFile, !s.revoke},
                                      {"-output-file", s.output.file, true}};
  paths.insert(paths.end(), s.secretFiles.begin(), s.secretFiles.end());
  if (auto shared = file::firstSharedFile(paths)) {
    return endingWith(2, sharedFileMessage(paths[shared->first], paths[shared->second]));
  }
  errors::Error reportPathErr;
  if (!s.report.path.empty()) reportPathErr = checkReportPath(s.report.path, s.output.file, accountsFile);
  if (reportWanted(s.report)) {
    // A report file that cannot be used leaves the step's summary and the
    // annotation to say how the run ended.
    ReportSettings on = s.report;
    if (reportPathErr) on.path.clear();
    report_.Start(std::move(on), seams_.startedAt);
  }
  if (reportPathErr) return endingWith(2, reportPathErr.Message());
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
  auto records = seams_.openRecords(ctx, ledger, [](const std::string& line) { logf("%s", line); });
  if (!records.ok()) {
    const std::string message =
        format::Sprintf("%s: %v", recordsLabel(ledger.path), records.error());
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
  // A claimed or taken address has no uid, and EachUID gives none for it.
  if (errors::Error err = records_->EachUID([&uids](const std::string& uid) { uids.push_back(uid); })) {
    return failed(errors::New(format::Sprintf("%s: %v", records_->label(), err)));
  }
  // Records without a tenant id may still have been granted (a line lost,
  // a file edited): the tenant's id is -tenant-id or the slug's, and a revoke
  // that cannot tell it fails rather than report nothing removed.
  std::string tenantID = records_->tenantID();
  if (tenantID.empty()) tenantID = settings_.tenantID;
  if (tenantID.empty() && !uids.empty()) {
    seams_.store->Open(ctx, conf, /*tenantGiven=*/false);
    auto resolved = seams_.store->ResolveTenantID(ctx, settings_.service.tenant);
    if (!resolved.ok()) {
      return failed(errors::New(format::Sprintf(
          "revoke: %s records no tenant id, and the tenant's could not be found: %v; -tenant-id gives it",
          records_->path(), resolved.error())));
    }
    tenantID = *resolved;
  }
  if (!tenantID.empty()) report_.TenantID(tenantID);
  int64_t removed = 0;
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
  if (settings_.check) return check(ctx, conf);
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
