// The store side of a repair: reading what PlanRepair looks at, and making
// the writes of its plan.
#pragma once

#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/repository/permission.hpp"
#include "internal/model/permission/domain/repository/role.hpp"
#include "internal/model/permission/domain/repository/role_permission.hpp"
#include "internal/model/permission/domain/repository/user_role.hpp"
#include "internal/model/permission/seed/catalog.hpp"
#include "internal/model/permission/seed/repair.hpp"

namespace brimwell::permission::seed {

struct RepairRepositories {
  domain::repository::PermissionRepository& perms;
  domain::repository::RoleRepository& roles;
  domain::repository::RolePermissionRepository& links;
  domain::repository::UserRoleRepository& grants;
};

// What PlanRepair needs of `tenantID`: every permission, the tenant's roles
// with a system role's key, their links, and the grants of RolesNeedingGrants
// (a read only when there are any). Three reads for a healthy tenant. The
// store's errors come back unchanged.
errors::Result<SeedState> ReadSeedState(const context::Context& ctx, RepairRepositories repos,
                                        const std::string& tenantID);

// Makes the writes of `plan` in its order, each kind in one request (a
// parent, a removed role: one each). Nothing for an empty plan. The first
// failure stops it: "permission seed: repair: %w".
errors::Error WriteRepair(const context::Context& ctx, RepairRepositories repos, const std::string& tenantID,
                          const RepairPlan& plan);

// ReadSeedState, PlanRepair and WriteRepair for one tenant; what it repaired.
// Every failure comes back as "permission seed: repair: %w".
errors::Result<RepairReport> RepairTenant(const context::Context& ctx, RepairRepositories repos,
                                          const std::vector<CatalogEntry>& catalog, const std::string& tenantID);

}  // namespace brimwell::permission::seed
