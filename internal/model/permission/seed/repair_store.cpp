/*
 * Takes one tenant from stored documents to repaired ones in three steps: read the state, let
 * PlanRepair compute the writes, make them. Only the last step changes the store, and an empty
 * plan ends the run before it. The writes are separate requests with no undo, so a failure leaves
 * the earlier ones in place, and the next run plans afresh from what it reads.
 */
#include "internal/model/permission/seed/repair_store.hpp"

#include <optional>

#include "internal/library/format/format.hpp"

namespace brimwell::permission::seed {

using domain::entity::Role;

namespace {

errors::Error repairFailed(const errors::Error& err) { return format::Errorf("permission seed: repair: %w", err); }

}  // namespace

errors::Result<SeedState> ReadSeedState(const context::Context& ctx, RepairRepositories repos,
                                        const std::string& tenantID) {
  SeedState state;
  auto perms = repos.perms.GetAll(ctx, std::nullopt);
  if (!perms.ok()) return perms.error();
  state.permissions = std::move(perms).value();

  auto roles = repos.roles.ListByTenant(ctx, tenantID);
  if (!roles.ok()) return roles.error();
  std::vector<std::string> roleIDs;
  for (Role& role : *roles) {
    if (!IsSystemRoleKey(role.Key)) continue;
    // The id is taken before the role is moved from on the next line.
    roleIDs.push_back(role.ID.Hex());
    state.roles.push_back(std::move(role));
  }

  auto links = repos.links.ListByRoles(ctx, tenantID, roleIDs);
  if (!links.ok()) return links.error();
  state.links = std::move(links).value();

  // With roles A and B under one key and C alone under another, only the grants of A and B are
  // read.
  const std::vector<std::string> granted = RolesNeedingGrants(state.roles);
  if (!granted.empty()) {
    auto grants = repos.grants.ListByRoles(ctx, tenantID, granted);
    if (!grants.ok()) return grants.error();
    state.grants = std::move(grants).value();
  }
  return state;
}

errors::Error WriteRepair(const context::Context& ctx, RepairRepositories repos, const std::string& tenantID,
                          const RepairPlan& plan) {
  for (const ParentFix& fix : plan.parents) {
    if (errors::Error err = repos.perms.SetParent(ctx, fix.PermissionID, fix.Parent)) return repairFailed(err);
  }
  if (!plan.newLinks.empty()) {
    // The plan is const and the repository gives the ids, so the insert works on a copy.
    auto links = plan.newLinks;
    if (errors::Error err = repos.links.BulkInsert(ctx, links)) return repairFailed(err);
  }
  if (!plan.newGrants.empty()) {
    auto grants = plan.newGrants;
    if (errors::Error err = repos.grants.BulkInsert(ctx, grants)) return repairFailed(err);
  }
  if (!plan.removedLinks.empty()) {
    if (errors::Error err = repos.links.DeleteByIDs(ctx, plan.removedLinks).error()) return repairFailed(err);
  }
  if (!plan.removedGrants.empty()) {
    if (errors::Error err = repos.grants.DeleteByIDs(ctx, plan.removedGrants).error()) return repairFailed(err);
  }
  // Roles go after their links and grants: ReadSeedState finds those through the ids of stored
  // roles, so leftovers of a role removed too early would not be read again.
  for (const std::string& id : plan.removedRoles) {
    if (errors::Error err = repos.roles.Delete(ctx, tenantID, id)) return repairFailed(err);
  }
  if (!plan.removedPermissions.empty()) {
    if (errors::Error err = repos.perms.DeleteByIDs(ctx, plan.removedPermissions).error()) return repairFailed(err);
  }
  return {};
}

errors::Result<RepairReport> RepairTenant(const context::Context& ctx, RepairRepositories repos,
                                          const std::vector<CatalogEntry>& catalog, const std::string& tenantID) {
  auto state = ReadSeedState(ctx, repos, tenantID);
  if (!state.ok()) return repairFailed(state.error());
  RepairPlan plan = PlanRepair(*state, catalog, tenantID);
  if (plan.Empty()) return RepairReport{};
  // WriteRepair has already added the prefix; wrapping here would repeat it.
  if (errors::Error err = WriteRepair(ctx, repos, tenantID, plan)) return err;
  return plan.report;
}

}  // namespace brimwell::permission::seed
