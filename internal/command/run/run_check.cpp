// -check: every check that a run with the same settings makes, in the order
// a run makes them, with nothing registered, written to the store or
// deleted from the mailbox. Each check that passes writes one progress line
// "check: PEER ... ok" and is noted in the report; the first failure is the
// run's end, with the status a run gives it.
#include "internal/command/run/run.hpp"

#include "internal/command/console/log.hpp"
#include "internal/command/ledger/ledger.hpp"
#include "internal/library/mongo/pool/account_pool.hpp"
#include "internal/command/run/live_peers.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

void Run::passed(const std::string& peer, const std::string& result) {
  logf("check: %s %s", peer, result);
  report_.Checked(peer, result);
}

// The accounts file as a writer's run would meet it, read under a reader's lock.
errors::Error Run::checkRecordsFile(const context::Context& ctx) {
  const LedgerSettings& ledger = settings_.ledger;
  // A pool in the store: its name here, its header when the run opens it.
  if (isStorePool(ledger.path)) {
    auto name = storePoolName(ledger.path);
    if (!name.ok()) return endingWith(2, format::Sprintf("accounts pool: %v", name.error()));
    passed("accounts pool", "ok: " + ledger.path + " in the store's " + mongo::kAccountPoolCollection +
                                ", its setup checked as the run opens it");
    return {};
  }
  if (!settings_.output.file.empty() && file::sameFile(settings_.output.file, ledger.path)) {
    return endingWith(
        2, format::Sprintf("accounts file: %s is the -output-file too: give the result a file of its own", ledger.path));
  }
  auto found = Ledger::Check(ctx, ledger, [](const std::string& line) { logf("%s", line); });
  if (!found.ok()) {
    const std::string message = format::Sprintf("accounts file: %v", found.error());
    return errors::Is(found.error(), ErrLedgerLocked) ? errors::New(message) : endingWith(2, message);
  }
  passed("accounts file", "ok: " + *found);
  return {};
}

// The store as a full run opens it (a store that cannot be used ends the
// process there, status 2), the tenant and the login's rights.
errors::Error Run::checkStoreAt(const context::Context& ctx, const mongo::Conf& conf) {
  Store& store = *seams_.store;
  const bool tenantGiven = !settings_.tenantID.empty();
  store.Open(ctx, conf, tenantGiven);
  std::string tenant;
  if (tenantGiven) {
    tenant = format::Sprintf("tenant id %s given (-tenant-id), not looked up", settings_.tenantID);
  } else {
    auto id = store.ResolveTenantID(ctx, settings_.service.tenant);
    if (!id.ok()) return errors::New(format::Sprintf("resolve tenant: %v", id.error()));
    tenant = format::Sprintf("tenant %q is %s", settings_.service.tenant, *id);
    report_.TenantID(*id);
  }
  auto rights = store.CheckRights(ctx, conf, tenantGiven);
  if (!rights.ok()) return errors::New(format::Sprintf("store: %v", rights.error()));
  const std::string login = conf.User.empty() && conf.URI.empty() ? "no login sent" : "login accepted";
  std::string where = storeName(conf);  // "the store at URI"
  where.erase(0, std::string_view("the store ").size());
  passed("store", format::Sprintf("%s ok: database %s, %s, %s; %s", where, conf.Database, login, tenant, *rights));
  return {};
}

// The mailbox as a run reads it before it registers.
errors::Error Run::checkMailboxAt(const context::Context& ctx) {
  if (errors::Error err = seams_.mailbox->Note(ctx, expandAddresses(settings_.email, settings_.count))) {
    return errors::New(format::Sprintf("mailbox: %v", err));
  }
  const MailboxAccess& access = settings_.mail.access;
  passed("mailbox", format::Sprintf("%s at %s ok: %s, searched for the run's addresses", seams_.mailbox->Name(),
                                    access.base, access.authorization.empty() ? "no login sent" : "login accepted"));
  return {};
}

errors::Error Run::checkServiceAt(const context::Context& ctx) {
  if (errors::Error err = seams_.service->Check(ctx)) return errors::New(format::Sprintf("service: %v", err));
  passed("service", format::Sprintf("at %s ok: a confirm for tenant %q of no registration was refused as "
                                    "\"otp challenge not found\"",
                                    settings_.service.baseURL, settings_.service.tenant));
  return {};
}

RunEnd Run::check(const context::Context& ctx, const mongo::Conf& conf) {
  const RunSettings& s = settings_;
  std::string options = "ok: -output " + s.output.format + " to " +
                        (s.output.file.empty() ? std::string("standard output") : s.output.file);
  if (!s.report.path.empty()) options += ", -report " + s.report.path;
  if (s.dryRun) options += ", a dry run";
  passed("options", options);
  if (!s.ledger.path.empty()) {
    if (errors::Error err = checkRecordsFile(ctx)) return failed(err);
  }
  if (!s.dryRun) {
    if (errors::Error err = checkStoreAt(ctx, conf)) return failed(err);
  }
  if (errors::Error err = checkMailboxAt(ctx)) return failed(err);
  if (errors::Error err = checkServiceAt(ctx)) return failed(err);
  RunEnd end;
  end.message = "check: every check passed; nothing was registered, written or deleted";
  return end;
}

}  // namespace brimwell::cmd
