#include "cmd/brimwell/check_run.hpp"

#include "cmd/brimwell/root_settings.hpp"
#include "cmd/brimwell/run_end.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/command/registration/service_check.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/command/store_phase/store_rights.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

// One check passed: its line, and its note in the report.
void passed(const std::string& peer, const std::string& result) {
  logf("check: %s %s", peer, result);
  runReport().Checked(peer, result);
}

std::string optionsResult(const OutputSettings& output) {
  std::string result = "ok: -output " + output.format + " to " +
                       (output.file.empty() ? std::string("standard output") : output.file);
  if (!flagReport.empty()) result += ", -report " + flagReport;
  if (flagDryRun) result += ", a dry run";
  return result;
}

void checkAccountsFile(const context::Context& ctx) {
  const LedgerSettings settings = ledgerSettings();
  if (!flagOutputFile.empty() && file::sameFile(flagOutputFile, settings.path)) {
    exitWith(2, "accounts file: %s is the -output-file too: give the result a file of its own", settings.path);
  }
  auto found = Ledger::Check(ctx, settings, [](const std::string& line) { logf("%s", line); });
  if (!found.ok()) {
    if (errors::Is(found.error(), ErrLedgerLocked)) exitf("accounts file: %v", found.error());
    exitWith(2, "accounts file: %v", found.error());
  }
  passed("accounts file", "ok: " + *found);
}

void checkStore(const context::Context& ctx, const mongo::Conf& conf) {
  std::vector<std::string> others = kStorePhaseCollections;
  others.push_back(kSeedLockCollection);
  std::unique_ptr<StoreHandles> handles;
  {
    WaitNotice waiting(storeName(conf), "no answer yet");
    handles = mustReachStore(ctx, conf, flagTenantID.empty() ? "tenants" : kSeedLockCollection, others);
  }
  std::string tenant;
  if (flagTenantID.empty()) {
    auto id = resolveTenantID(ctx, *handles, flagTenant);
    if (!id.ok()) exitf("resolve tenant: %v", id.error());
    tenant = format::Sprintf("tenant %q is %s", flagTenant, *id);
    runReport().TenantID(*id);
  } else {
    tenant = format::Sprintf("tenant id %s given (-tenant-id), not looked up", flagTenantID);
  }
  auto rights = checkRights(ctx, conf, fullRunRights(flagTenantID.empty()));
  if (!rights.ok()) exitf("store: %v", rights.error());
  const std::string login = conf.User.empty() && conf.URI.empty() ? "no login sent" : "login accepted";
  std::string where = storeName(conf);  // "the store at URI"
  where.erase(0, std::string_view("the store ").size());
  passed("store", format::Sprintf("%s ok: database %s, %s, %s; %s", where, conf.Database, login, tenant, *rights));
}

void checkMailbox(const context::Context& ctx, const MailboxSettings& mail) {
  auto mailbox = noteMailbox(ctx, mail, expandAddresses(flagEmail, flagCount));
  if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());
  const MailboxAccess access = mailboxAccess(mail.url, mail.user, mail.password);
  passed("mailbox", format::Sprintf("%s at %s ok: %s, searched for the run's addresses", mailbox->api->Name(),
                                    access.base, access.authorization.empty() ? "no login sent" : "login accepted"));
}

void checkServiceAt(const context::Context& ctx, const RegistrationSettings& service) {
  if (errors::Error err = checkService(ctx, service)) exitf("service: %v", err);
  passed("service", format::Sprintf("at %s ok: a confirm for tenant %q of no registration was refused as "
                                    "\"otp challenge not found\"",
                                    service.baseURL, service.tenant));
}

}  // namespace

[[noreturn]] void runChecks(const context::Context& ctx, const mongo::Conf& conf, const OutputSettings& output,
                            const text::Masker& masker) {
  passed("options", optionsResult(output));
  if (!flagAccounts.empty()) checkAccountsFile(ctx);
  if (!flagDryRun) checkStore(ctx, conf);
  checkMailbox(ctx, mailboxSettings(masker));
  checkServiceAt(ctx, registrationSettings(masker));
  endSucceededRun("check: every check passed; nothing was registered, written or deleted");
}

}  // namespace brimwell::cmd
