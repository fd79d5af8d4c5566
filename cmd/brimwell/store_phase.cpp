/*
 * Carries out the store work of a full run: finds the tenant's id by its slug, repairs and seeds
 * the tenant's roles, and grants the admin role to one or several users. The id from
 * resolveTenantID feeds the later steps, and the grants look the role up by key, so the role must
 * have been seeded before. Each function opens its own repositories from conf and keeps nothing
 * between calls. Both grant functions read what is held before they insert, which is why they
 * belong under the seed lock.
 */
#include "cmd/brimwell/store_phase.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "cmd/brimwell/settings.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/repository/tenant_mongo.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"
#include "internal/model/permission/seed/apply.hpp"
#include "internal/model/permission/seed/repair_store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// With a pause of 200 ms, 5 s allow at most about 25 lookups. The limit is checked only before a
// lookup, so the last one may end a little after it.
constexpr auto kTenantLookupLimit = 5s;
constexpr auto kTenantLookupPause = 200ms;
constexpr const char* kAdminRoleKey = "tenant_admin";

// A named error value, so that the final %w in resolveTenantID has a cause to wrap even when the
// store itself reported none.
const errors::Error errTenantWithoutID = errors::New("the tenant's document has an empty tenant_id");

// True when `uid` holds the role `roleID` in the tenant already, from any source.
errors::Result<bool> holdsRole(const context::Context& ctx, permission::domain::repository::UserRoleRepository& userRoles,
                               const std::string& tenantID, const std::string& uid, const std::string& roleID) {
  // A failed read is passed on as an error; taking it for "not held" would lead the caller to
  // insert a grant blindly.
  auto held = userRoles.ListByUser(ctx, tenantID, uid);
  if (!held.ok()) return held.error();
  for (const auto& grant : *held) {
    if (grant.RoleID == roleID) return true;
  }
  return false;
}

// The users of `uids` that do not hold `roleID` in the tenant yet, in the order of `uids`.
errors::Result<std::vector<std::string>> missingHolders(const context::Context& ctx,
                                                        permission::domain::repository::UserRoleRepository& userRoles,
                                                        const std::string& tenantID,
                                                        const std::vector<std::string>& uids,
                                                        const std::string& roleID) {
  // One read covers all users. It returns their grants of every role, so those of other roles are
  // filtered out below.
  auto held = userRoles.ListByUsers(ctx, tenantID, uids);
  if (!held.ok()) return held.error();
  std::set<std::string> holders;
  for (const auto& grant : *held) {
    if (grant.RoleID == roleID) holders.insert(grant.UID);
  }
  std::vector<std::string> missing;
  // Walks uids and not the set, which keeps the caller's order. A uid listed twice and not yet a
  // holder comes out twice.
  for (const std::string& uid : uids) {
    if (holders.count(uid) == 0) missing.push_back(uid);
  }
  return missing;
}

// Gives each grant a fresh id and fills only these four fields; the rest keep the entity's
// defaults.
permission::domain::entity::UserRole newGrant(const std::string& tenantID, const std::string& uid,
                                              const std::string& roleID) {
  permission::domain::entity::UserRole grant;
  grant.ID = objectid::ObjectID::New();
  grant.TenantID = tenantID;
  grant.UID = uid;
  grant.RoleID = roleID;
  return grant;
}

// Returns the id as hexadecimal text because that is the form the RoleID of a grant is stored and
// compared in.
errors::Result<std::string> adminRoleID(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::string& tenantID) {
  auto roles = permission::repository::NewRoleRepository({&conf});
  auto role = roles->GetByKey(ctx, tenantID, kAdminRoleKey);
  if (!role.ok()) return format::Errorf("tenant_admin role not found for tenant=%s: %v", tenantID, role.error());
  return role->ID.Hex();
}

}  // namespace

errors::Result<std::string> resolveTenantID(const context::Context& ctx, const mongo::Conf& conf,
                                            const std::string& slug) {
  auto tenants = member::repository::NewTenantRepository({&conf});
  const auto limit = std::chrono::steady_clock::now() + kTenantLookupLimit;
  errors::Error why;
  while (std::chrono::steady_clock::now() < limit) {
    auto tenant = tenants->GetBySlug(ctx, slug);
    if (tenant.ok() && !tenant->TenantID.empty()) return tenant->TenantID;
    // A tenant found with an empty id is treated like one not found yet and looked up again. Only
    // the latest cause is kept for the final error.
    why = tenant.ok() ? errTenantWithoutID : tenant.error();
    std::this_thread::sleep_for(kTenantLookupPause);
  }
  // The registration has just succeeded for this slug, so the tenant exists
  // in the service's database: not finding it means this is another one.
  return format::Errorf("tenant %q not found in database %q within %v (wrong -mongo-db? -tenant-id skips the lookup): %w",
                        slug, conf.Database, std::chrono::nanoseconds(kTenantLookupLimit), why);
}

errors::Error seedRoles(const context::Context& ctx, const mongo::Conf& conf, const std::string& tenantID) {
  auto permissions = permission::repository::NewPermissionRepository({&conf});
  auto roles = permission::repository::NewRoleRepository({&conf});
  auto links = permission::repository::NewRolePermissionRepository({&conf});
  auto grants = permission::repository::NewUserRoleRepository({&conf});
  // Loaded before anything is written, so a catalog that cannot be read leaves the store as it
  // was.
  auto catalog = permission::seed::LoadCatalog();
  if (!catalog.ok()) return catalog.error();
  // The repair comes before Apply, so the upserts work on the repaired records. It also gets the
  // grants repository, which Apply does not use.
  auto repaired = permission::seed::RepairTenant(ctx, {*permissions, *roles, *links, *grants}, *catalog, tenantID);
  if (!repaired.ok()) return repaired.error();

  permission::seed::ApplyOptions options;
  // Limits the role seeding to this one tenant; the catalog is still upserted, as SkipCatalog
  // stays false.
  options.TenantIDs = {tenantID};
  options.SkipCatalog = false;
  auto report = permission::seed::Apply(ctx, *permissions, *roles, *links, options);
  if (!report.ok()) return report.error();
  std::string line = format::Sprintf("seed report: catalog=%d roles=%d role_perms=%d", report->CatalogUpserted,
                                     report->RolesUpserted, report->RolePermissionSet);
  if (!repaired->Empty()) line += " repaired: " + repaired->String();
  // The finished line goes in as an argument, so a percent sign in the repair text is not read as
  // a verb.
  logf("%s", line);
  return {};
}

errors::Result<std::string> assignAdmin(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::string& tenantID, const std::string& uid) {
  auto role = adminRoleID(ctx, conf, tenantID);
  if (!role.ok()) return role.error();

  auto userRoles = permission::repository::NewUserRoleRepository({&conf});
  // Refers to the text inside the local result, which outlives each use here; the returns copy it.
  const std::string& roleID = *role;
  // Looked for first, so that a store without the service's unique index
  // gets no second grant either; the seed lock keeps other runs out between
  // the look-up and the insert.
  auto held = holdsRole(ctx, *userRoles, tenantID, uid, roleID);
  if (!held.ok()) return held.error();
  if (*held) return roleID;

  permission::domain::entity::UserRole grant = newGrant(tenantID, uid, roleID);
  // A duplicate here is a grant someone else wrote since the look-up.
  if (auto err = userRoles->Insert(ctx, grant); err && !errors::Is(err, permission::domain::ErrUserRoleDuplicate)) {
    return err;
  }
  return roleID;
}

errors::Result<std::string> assignAdmins(const context::Context& ctx, const mongo::Conf& conf,
                                         const std::string& tenantID, const std::vector<std::string>& uids) {
  auto role = adminRoleID(ctx, conf, tenantID);
  if (!role.ok()) return role.error();
  auto userRoles = permission::repository::NewUserRoleRepository({&conf});
  // One more than can be missing, so the first round always passes the check below. With three
  // users it starts at 4; if 3 are missing and then 1, both rounds go on, but a second round with
  // 1 missing ends in the error. The loop therefore cannot run forever.
  size_t missingBefore = uids.size() + 1;
  for (;;) {
    auto missing = missingHolders(ctx, *userRoles, tenantID, uids, *role);
    if (!missing.ok()) return missing.error();
    // Also the way out for an empty uids and for a repeated call whose grants are all held:
    // nothing is inserted.
    if (missing->empty()) return *role;
    // Each duplicate is one more grant held, so every round has fewer to write.
    if (missing->size() >= missingBefore) {
      return format::Errorf("%d grants still missing after the store reported them held", missing->size());
    }
    missingBefore = missing->size();
    std::vector<permission::domain::entity::UserRole> grants;
    grants.reserve(missing->size());
    for (const std::string& uid : *missing) grants.push_back(newGrant(tenantID, uid, *role));
    // Success ends the work without another read. A duplicate leads to a new round, which builds
    // grants only for those still missing; any other error is returned, and grants written by then
    // stay.
    errors::Error err = userRoles->InsertMany(ctx, grants);
    if (!err) return *role;
    if (!errors::Is(err, permission::domain::ErrUserRoleDuplicate)) return err;
  }
}

}  // namespace brimwell::cmd
