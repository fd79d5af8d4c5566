#include "cmd/brimwell/store_grants.hpp"

#include <thread>

#include "cmd/brimwell/run_end.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

std::string grantAdmins(const context::Context& ctx, StoreHandles& handles, const OutputSettings& output,
                        const std::vector<std::string>& uids, Ledger* ledger) {
  // The lease is taken while the tenant is looked up: neither needs the
  // other. A tenant that is not found stops the wait for a held lease.
  auto [lockCtx, stopLocking] = context::WithCancel(ctx);
  errors::Error lockErr;
  std::thread locking([&, lockCtx = lockCtx] {
    lockErr = takeSeedLock(lockCtx, handles.Must(kSeedLockCollection), [](const std::string& line) { logf("%s", line); });
  });
  auto tenantID = flagTenantID.empty() ? resolveTenantID(ctx, handles, flagTenant) : errors::Result(flagTenantID);
  if (!tenantID.ok()) stopLocking();
  locking.join();
  if (!tenantID.ok()) exitfReleasingSeedLock("resolve tenant: %v", tenantID.error());
  if (errors::Error err = checkOutputValue(output, "tenant id", *tenantID)) exitfReleasingSeedLock("resolve tenant: %v", err);
  logf("tenant_id=%s", *tenantID);
  runReport().TenantID(*tenantID);
  if (ledger != nullptr) {
    if (errors::Error err = ledger->RecordTenantID(*tenantID)) exitfReleasingSeedLock("resolve tenant: %v", err);
  }
  if (lockErr) exitfReleasingSeedLock("seed lock: %v", lockErr);
  const bool one = uids.size() == 1;
  auto seeded = seedRoles(ctx, handles, *tenantID, uids);
  if (!seeded.ok()) exitfReleasingSeedLock("seed roles: %v", seeded.error());
  runReport().Seeded({seeded->Counts.CatalogUpserted, seeded->Counts.RolesUpserted, seeded->Counts.RolePermissionSet,
                      seeded->Repaired.Empty() ? "" : seeded->Repaired.String()});
  auto roleID = assignAdmins(ctx, handles, *tenantID, uids, *seeded);
  if (!roleID.ok()) exitfReleasingSeedLock("assign tenant_admin: %v", roleID.error());
  runReport().Granted(*roleID);
  if (errors::Error err = releaseSeedLock()) exitf("seed lock: %v", err);
  if (one) {
    logf("tenant_admin role_id=%s assigned", *roleID);
  } else {
    logf("tenant_admin role_id=%s assigned to %d admins", *roleID, uids.size());
  }
  return *tenantID;
}

[[noreturn]] void revokeKept(const context::Context& ctx, const mongo::Conf& conf, Ledger& ledger) {
  std::vector<std::string> uids;
  for (const LedgerAccount& a : ledger.accounts()) uids.push_back(a.uid);
  const std::string tenantID = ledger.tenantID();
  int64_t removed = 0;
  // A file without a tenant id was never granted anything: no request.
  if (!tenantID.empty() && !uids.empty()) {
    auto handles = mustReachStore(ctx, conf, "roles", {"user_roles"});
    auto revoked = revokeAdmins(ctx, *handles, tenantID, uids);
    if (!revoked.ok()) exitf("revoke tenant_admin: %v", revoked.error());
    removed = *revoked;
  }
  const std::string line =
      format::Sprintf("revoke: removed %d tenant_admin grants of the %d accounts of %s (tenant_id=%s)", removed,
                      uids.size(), ledger.path(), tenantID);
  logf("%s", line);
  endSucceededRun(line);
}

}  // namespace brimwell::cmd
