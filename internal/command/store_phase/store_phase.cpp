#include "internal/command/store_phase/store_phase.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/command/console/log.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/domain/errors.hpp"
#include "internal/model/member/repository/tenant_mongo.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"
#include "internal/model/permission/seed/apply.hpp"
#include "internal/model/permission/seed/repair.hpp"
#include "internal/model/permission/seed/repair_store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
namespace entity = permission::domain::entity;
namespace repo = permission::repository;

// With a pause of 200ms after each failed lookup, 5s leaves room for at most 25 lookups, and fewer
// when the store answers slowly.
constexpr auto kTenantLookupLimit = 5s;
constexpr auto kTenantLookupPause = 200ms;
constexpr const char* kAdminRoleKey = "tenant_admin";
constexpr const char* kTenantCollection = "tenants";

// One shared value, so that the lookup can recognise this case by comparison and choose its notice
// and final message.
const errors::Error errTenantWithoutID = errors::New("the tenant's document has an empty tenant_id");

// Plans the repair over what the seed has read (the grants of roles held
// twice are read only when there are such roles) and makes its writes.
// Errors: "permission seed: repair: %w".
errors::Result<permission::seed::RepairReport> repairOver(const context::Context& ctx,
                                                          permission::seed::RepairRepositories repos,
                                                          const std::vector<permission::seed::CatalogEntry>& catalog,
                                                          const std::string& tenantID,
                                                          const permission::seed::TenantState& state) {
  // Links and grants start empty and are filled below only as far as the repair needs them.
  permission::seed::SeedState seen{state.Permissions, state.SystemRoles, {}, {}};
  std::set<std::string> roleIDs;
  for (const entity::Role& role : state.SystemRoles) roleIDs.insert(role.ID.Hex());
  // Links of roles that are not system roles are left out, so the plan does not see them.
  for (const entity::RolePermission& link : state.Links) {
    if (roleIDs.contains(link.RoleID)) seen.links.push_back(link);
  }
  const std::vector<std::string> twice = permission::seed::RolesNeedingGrants(state.SystemRoles);
  if (!twice.empty()) {
    auto held = repos.grants.ListByRoles(ctx, tenantID, twice);
    if (!held.ok()) return format::Errorf("permission seed: repair: %w", held.error());
    seen.grants = std::move(held).value();
  }
  const permission::seed::RepairPlan plan = permission::seed::PlanRepair(seen, catalog, tenantID);
  // An empty plan skips the writes but still returns its report, which the caller checks to decide
  // whether its state must be read again.
  if (plan.Empty()) return plan.report;
  if (errors::Error err = permission::seed::WriteRepair(ctx, repos, tenantID, plan)) return err;
  return plan.report;
}

// Removes the second grants of `roleID` to one user among `grants` (a store
// without the service's unique index, or an earlier fault, may hold them):
// each user's oldest stays. One progress line says how many went.
errors::Error removeSecondGrants(const context::Context& ctx,
                                 permission::domain::repository::UserRoleRepository& userRoles,
                                 const std::vector<entity::UserRole>& grants, const std::string& roleID) {
  std::map<std::string, std::vector<std::string>> byUser;  // grant ids of each user
  for (const entity::UserRole& grant : grants) {
    if (grant.RoleID == roleID) byUser[grant.UID].push_back(grant.ID.Hex());
  }
  std::vector<std::string> second;
  for (auto& [uid, ids] : byUser) {
    std::sort(ids.begin(), ids.end());  // an object id's text sorts by its time first
    second.insert(second.end(), ids.begin() + 1, ids.end());
  }
  if (second.empty()) return {};
  auto removed = userRoles.DeleteByIDs(ctx, second);
  if (!removed.ok()) return removed.error();
  logf("repaired: removed %d second tenant_admin grants of accounts that held it already", *removed);
  return {};
}

// The users of `uids` that do not hold `roleID` in the tenant yet, in the
// order of `uids`; second grants to one of them are removed on the way. The
// role's holders are read and matched here, not asked for by uid: a store
// that filters documents itself (FerretDB) compares each grant with every
// uid of a list, which for 100,000 accounts took minutes.
errors::Result<std::vector<std::string>> missingHolders(const context::Context& ctx,
                                                        permission::domain::repository::UserRoleRepository& userRoles,
                                                        const std::string& tenantID,
                                                        const std::vector<std::string>& uids,
                                                        const std::string& roleID) {
  auto all = userRoles.ListByRole(ctx, tenantID, roleID);
  if (!all.ok()) return all.error();
  const std::unordered_set<std::string> wanted(uids.begin(), uids.end());
  std::vector<entity::UserRole> held;
  for (entity::UserRole& grant : *all) {
    if (wanted.count(grant.UID) != 0) held.push_back(std::move(grant));
  }
  if (errors::Error err = removeSecondGrants(ctx, userRoles, held, roleID)) return err;
  std::unordered_set<std::string> holders;
  for (const auto& grant : held) holders.insert(grant.UID);
  std::vector<std::string> missing;
  for (const std::string& uid : uids) {
    if (holders.count(uid) == 0) missing.push_back(uid);
  }
  return missing;
}

// Each call makes a new object id, so a grant built again in a later round is a different document
// from the one that failed before.
permission::domain::entity::UserRole newGrant(const std::string& tenantID, const std::string& uid,
                                              const std::string& roleID) {
  permission::domain::entity::UserRole grant;
  grant.ID = objectid::ObjectID::New();
  grant.TenantID = tenantID;
  grant.UID = uid;
  grant.RoleID = roleID;
  return grant;
}

// Grants `roleID` to every user of `uids` who does not hold it yet: one read
// of their grants, then one ordered insert of the missing ones. A duplicate
// on that insert (a grant written by someone else since the read) stops it
// there, so the grants are read again and the rest inserted, as long as
// each round leaves fewer missing. Returns `roleID`.
errors::Result<std::string> grantAll(const context::Context& ctx,
                                     permission::domain::repository::UserRoleRepository& userRoles,
                                     const std::string& tenantID, const std::vector<std::string>& uids,
                                     const std::string& roleID) {
  // One more than the number of users, so the first round always passes the progress check. With 3
  // users it starts at 4. If all 3 are missing and the second turns out to be a duplicate, the
  // first is written, the second is already held, and the next round finds 1 missing, which is
  // below 3, and inserts it.
  size_t missingBefore = uids.size() + 1;
  for (;;) {
    auto missing = missingHolders(ctx, userRoles, tenantID, uids, roleID);
    if (!missing.ok()) return missing.error();
    // This also covers an empty user list, which returns the role id without an insert.
    if (missing->empty()) return roleID;
    // Each duplicate is one more grant held, so every round has fewer to write.
    if (missing->size() >= missingBefore) {
      return format::Errorf("%d grants still missing after the store reported them held", missing->size());
    }
    missingBefore = missing->size();
    std::vector<permission::domain::entity::UserRole> grants;
    grants.reserve(missing->size());
    for (const std::string& uid : *missing) grants.push_back(newGrant(tenantID, uid, roleID));
    errors::Error err = userRoles.InsertMany(ctx, grants);
    if (!err) return roleID;
    // Only a duplicate leads to another round; any other error is returned at once, and grants
    // written before it stay.
    if (!errors::Is(err, permission::domain::ErrUserRoleDuplicate)) return err;
  }
}

}  // namespace

// These are the four collections that seedRoles asks for. Naming them when StoreHandles is
// constructed lets Must return handles that are already opening instead of opening them one after
// another. The tenants collection is not among them.
const std::vector<std::string> kStorePhaseCollections = {entity::Permission::kCollection, entity::Role::kCollection,
                                                         entity::RolePermission::kCollection,
                                                         entity::UserRole::kCollection};

errors::Result<std::string> resolveTenantID(const context::Context& ctx, StoreHandles& handles,
                                            const std::string& slug) {
  member::repository::tenantRepository tenants(handles.Must(kTenantCollection));
  const std::string& database = handles.Conf().Database;
  WaitNotice waiting(format::Sprintf("tenant %q in database %q", slug, database), "no answer yet");
  const auto limit = std::chrono::steady_clock::now() + kTenantLookupLimit;
  errors::Error why;
  while (std::chrono::steady_clock::now() < limit) {
    auto tenant = tenants.GetBySlug(ctx, slug);
    if (tenant.ok() && !tenant->TenantID.empty()) return tenant->TenantID;
    // A lookup cut short by the deadline does not hide what the lookups
    // before it met; after it, every lookup would fail at once.
    const bool ended = static_cast<bool>(ctx.Err());
    if (!why || !ended) why = tenant.ok() ? errTenantWithoutID : tenant.error();
    if (ended) {
      waiting.End();
      return format::Errorf("the run's deadline (-timeout) ended the lookup of tenant %q in database %q: %w", slug,
                            database, why);
    }
    if (why == errTenantWithoutID) {
      waiting.Because("its tenant_id is empty");
    } else if (errors::Is(why, member::domain::ErrTenantNotFound)) {
      waiting.Because("not found yet");
    } else {
      waiting.Because(why.Message());
    }
    std::this_thread::sleep_for(kTenantLookupPause);
  }
  waiting.End();
  if (why == errTenantWithoutID) {
    return errors::Wrap(format::Sprintf("tenant %q in database %q has an empty tenant_id (-tenant-id gives the id and "
                                        "skips the lookup)",
                                        slug, database),
                        why);
  }
  if (!errors::Is(why, member::domain::ErrTenantNotFound)) {
    return format::Errorf("tenant %q in database %q could not be looked up within %v: %w", slug, database,
                          std::chrono::nanoseconds(kTenantLookupLimit), why);
  }
  // The registration has just succeeded for this slug, so the tenant exists
  // in the service's database: not finding it means this is another one.
  return format::Errorf("tenant %q not found in database %q within %v (wrong -mongo-db? -tenant-id skips the lookup): %w",
                        slug, database, std::chrono::nanoseconds(kTenantLookupLimit), why);
}

errors::Result<SeededTenant> seedRoles(const context::Context& ctx, StoreHandles& handles, const std::string& tenantID,
                                       const std::vector<std::string>& uids) {
  const std::string uid = uids.size() == 1 ? uids[0] : "";
  auto entries = permission::seed::LoadCatalog();
  if (!entries.ok()) return entries.error();
  repo::permissionRepository permissions(handles.Must(entity::Permission::kCollection));
  repo::roleRepository roles(handles.Must(entity::Role::kCollection));
  repo::rolePermissionRepository links(handles.Must(entity::RolePermission::kCollection));
  repo::userRoleRepository grants(handles.Must(entity::UserRole::kCollection));
  const permission::seed::Repositories repos{permissions, roles, links, &grants};

  auto state = permission::seed::ReadTenantState(ctx, repos, tenantID, uid);
  if (!state.ok()) return state.error();
  auto repaired = repairOver(ctx, {permissions, roles, links, grants}, *entries, tenantID, *state);
  if (!repaired.ok()) return repaired.error();
  if (!repaired->Empty()) {
    state = permission::seed::ReadTenantState(ctx, repos, tenantID, uid);
    if (!state.ok()) return state.error();
  }
  SeededTenant seeded;
  seeded.Grants = state->Grants;
  std::thread granting;
  const entity::Role* admin = uids.empty() ? nullptr : permission::seed::StoredSystemRole(*state, kAdminRoleKey);
  if (admin != nullptr) {
    granting = std::thread([&, roleID = admin->ID.Hex()] {
      seeded.Granted = uid.empty() ? grantAll(ctx, grants, tenantID, uids, roleID)
                                   : grantAdmin(ctx, grants, tenantID, uid, roleID, seeded.Grants);
    });
  }
  auto seed = permission::seed::SeedTenant(ctx, repos, *entries, tenantID, std::move(state).value(),
                                           /*skipCatalog=*/false);
  if (granting.joinable()) granting.join();
  if (!seed.ok()) return seed.error();
  std::string line = format::Sprintf("seed report: catalog=%d roles=%d role_perms=%d", seed->Counts.CatalogUpserted,
                                     seed->Counts.RolesUpserted, seed->Counts.RolePermissionSet);
  if (!repaired->Empty()) line += " repaired: " + repaired->String();
  logf("%s", line);
  seeded.Counts = seed->Counts;
  seeded.Repaired = *repaired;
  for (const entity::Role& role : seed->Roles) {
    if (role.Key == kAdminRoleKey) seeded.AdminRoleID = role.ID.Hex();
  }
  return seeded;
}

errors::Result<std::string> grantAdmin(const context::Context& ctx,
                                       permission::domain::repository::UserRoleRepository& userRoles,
                                       const std::string& tenantID, const std::string& uid, const std::string& roleID,
                                       const std::vector<entity::UserRole>& held) {
  // Looked for first, so that a store without the service's unique index
  // gets no second grant either; the seed lock keeps other runs out between
  // the look-up and the insert.
  for (const entity::UserRole& grant : held) {
    if (grant.RoleID != roleID) continue;
    if (errors::Error err = removeSecondGrants(ctx, userRoles, held, roleID)) return err;
    return roleID;
  }
  entity::UserRole grant = newGrant(tenantID, uid, roleID);
  // A duplicate here is a grant someone else wrote since the look-up.
  if (auto err = userRoles.Insert(ctx, grant); err && !errors::Is(err, permission::domain::ErrUserRoleDuplicate)) {
    return err;
  }
  return roleID;
}

errors::Result<std::string> assignAdmins(const context::Context& ctx, StoreHandles& handles,
                                         const std::string& tenantID, const std::vector<std::string>& uids,
                                         const SeededTenant& seeded) {
  // The thread in seedRoles has already dealt with these users, so nothing is written a second
  // time.
  if (seeded.Granted) return *seeded.Granted;
  if (seeded.AdminRoleID.empty()) {
    return format::Errorf("tenant_admin role not found for tenant=%s: %v", tenantID,
                          permission::domain::ErrRoleNotFound);
  }
  repo::userRoleRepository userRoles(handles.Must(entity::UserRole::kCollection));
  // The users must be the ones given to seedRoles, since for a single user the grants read there
  // decide whether an insert is needed. Several users go through grantAll, which reads afresh.
  if (uids.size() == 1) return grantAdmin(ctx, userRoles, tenantID, uids[0], seeded.AdminRoleID, seeded.Grants);
  return grantAll(ctx, userRoles, tenantID, uids, seeded.AdminRoleID);
}

errors::Result<int64_t> revokeAdmins(const context::Context& ctx, StoreHandles& handles, const std::string& tenantID,
                                     const std::vector<std::string>& uids) {
  if (uids.empty()) return int64_t{0};
  repo::roleRepository roles(handles.Must(entity::Role::kCollection));
  // The result is treated as a list, because a tenant may hold the same role twice. Grants of each
  // copy are removed.
  auto admins = roles.ListByKeys(ctx, tenantID, {kAdminRoleKey});
  if (!admins.ok()) return admins.error();
  std::vector<std::string> roleIDs;
  for (const entity::Role& role : *admins) roleIDs.push_back(role.ID.Hex());
  // Without an admin role there is nothing to revoke, which counts as zero deletions and not as an
  // error.
  if (roleIDs.empty()) return int64_t{0};
  repo::userRoleRepository grants(handles.Must(entity::UserRole::kCollection));
  // Only the listed users' grants of these roles are deleted; the roles themselves stay.
  return grants.DeleteForUsers(ctx, tenantID, roleIDs, uids);
}

}  // namespace brimwell::cmd
