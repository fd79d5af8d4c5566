// The store phase of a full run: tenant lookup, role seeding and the admin grant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/command/store_phase/store_handles.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/domain/repository/user_role.hpp"
#include "internal/model/permission/seed/apply.hpp"
#include "internal/model/permission/seed/repair.hpp"

namespace brimwell::cmd {

// The store collections a full run works on, besides "tenants".
extern const std::vector<std::string> kStorePhaseCollections;

// The tenant id of the tenant with `slug`: looked up every 200 ms for up to
// 5 s, or until `ctx` has ended. When no lookup found it, an error naming
// the slug and the database that wraps the last lookup's error
// (member::ErrTenantNotFound when the store answered, an error saying so
// when the tenant's tenant_id is empty, the store's error when it did not
// answer), and names the run's deadline when that ended the lookup; nothing
// has been written then. A lookup that goes on for more than a second says
// so in one progress line ("waiting for tenant %q in database %q: " and
// "not found yet", "no answer yet" before any came, or what the last
// lookup met).
errors::Result<std::string> resolveTenantID(const context::Context& ctx, StoreHandles& handles,
                                            const std::string& slug);

// What seeding the tenant hands to the grant.
struct SeededTenant {
  std::string AdminRoleID;                                    // the tenant's "tenant_admin" role
  std::vector<permission::domain::entity::UserRole> Grants;  // the user's grants, read before the seed
  // The grant's outcome when it was made beside the seed's writes (see seedRoles).
  std::optional<errors::Result<std::string>> Granted;
  permission::seed::Report Counts;          // what the seed report line gives
  permission::seed::RepairReport Repaired;  // all zero when nothing was repaired
};

// Upserts the permission catalog and the tenant's system roles (reading
// what is stored, the grants of a single user of `uids` among it, in one
// step; repairing first what an earlier fault left, which then costs one
// more read), then writes the progress line "seed report: catalog=%d
// roles=%d role_perms=%d", followed by " repaired: " and
// RepairReport::String when something was repaired. When the tenant's
// "tenant_admin" role is stored already, the grant of `uids` (grantAdmin
// for one user, assignAdmins' read and insert for several) goes out beside
// the catalog's upsert, as it depends on nothing the seed writes; its
// outcome is then in Granted.
errors::Result<SeededTenant> seedRoles(const context::Context& ctx, StoreHandles& handles, const std::string& tenantID,
                                       const std::vector<std::string>& uids);

// Grants `uid` the role `roleID` unless `held` (the user's grants in the
// tenant) has it already; a duplicate on the insert counts as held too.
// Returns `roleID`. Run it under the seed lock, which keeps the look-up and
// the insert of two runs apart.
errors::Result<std::string> grantAdmin(const context::Context& ctx,
                                       permission::domain::repository::UserRoleRepository& userRoles,
                                       const std::string& tenantID, const std::string& uid, const std::string& roleID,
                                       const std::vector<permission::domain::entity::UserRole>& held);

// Grants the users `uids` the seeded tenant's "tenant_admin" role and
// returns its id as 24 hexadecimal characters ("tenant_admin role not found
// for tenant=%s: %v" when the seed found none; the outcome in Granted when
// seedRoles made the grants already). One user goes through grantAdmin with
// the grants the seed read. Several: one read of the grants of all of
// `uids`, then one ordered insert of the missing ones; a duplicate on that
// insert (a grant written by someone else since the read) stops it there,
// so the grants are read again and the rest inserted, as long as each round
// leaves fewer missing. Run it under the seed lock.
errors::Result<std::string> assignAdmins(const context::Context& ctx, StoreHandles& handles,
                                         const std::string& tenantID, const std::vector<std::string>& uids,
                                         const SeededTenant& seeded);

// Removes the "tenant_admin" grants of the users `uids` in the tenant and
// no other: one read of the tenant's roles with that key, then one delete of
// those roles' grants to those users, whatever their source. Returns the
// number removed; 0 without a request when `uids` is empty, and without the
// delete when the tenant has no such role.
errors::Result<int64_t> revokeAdmins(const context::Context& ctx, StoreHandles& handles, const std::string& tenantID,
                                     const std::vector<std::string>& uids);

}  // namespace brimwell::cmd
