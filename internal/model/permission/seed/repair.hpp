// PlanRepair: the writes that take a tenant's seeded documents, as any
// earlier fault may have left them, back to the shape one clean seed leaves.
//
// The faults it knows are those two writers at once, or a writer cut off
// half-way, can leave:
//  - two permissions with one name: the oldest stays; the children of the
//    others and the links to them move to it; the others are removed;
//  - a catalog permission whose parent is not the id of its catalog parent
//    (an empty parent, a name, the id of a removed copy): the parent is set;
//  - two system roles with one key in the tenant: the one the grants point
//    at stays (the oldest of those, else the oldest); the links and grants of
//    the others move to it, or go where it has an equal one already; the
//    others are removed;
//  - a second link of a role to one permission, a second grant of a role to
//    one account: removed.
// What a role's links should be is not its business: the seed's link sync
// adds the missing ones and removes the surplus.
//
// It is a pure function of what it is given, so that a healthy state gives
// an empty plan, and so that the seed can hand it the reads it makes anyway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/seed/catalog.hpp"

namespace brimwell::permission::seed {

// What a seed reads of one tenant.
struct SeedState {
  std::vector<domain::entity::Permission> permissions;  // every stored permission
  std::vector<domain::entity::Role> roles;              // the tenant's roles with a system role's key, every copy
  std::vector<domain::entity::RolePermission> links;    // the tenant's links of those roles
  // The tenant's grants of the roles named by RolesNeedingGrants: a seed
  // reads no others (any others given are repaired alike).
  std::vector<domain::entity::UserRole> grants;
};

// The roles whose grants PlanRepair needs: every copy of a system role key
// held more than once. Empty for a healthy state, so that it costs no read.
std::vector<std::string> RolesNeedingGrants(const std::vector<domain::entity::Role>& roles);

// What a repair did, by kind; all zero for a healthy state.
struct RepairReport {
  int64_t Permissions = 0;    // second copies of a permission removed
  int64_t Parents = 0;        // parents set to the id of the right permission
  int64_t Roles = 0;          // second copies of a system role removed
  int64_t LinksMoved = 0;     // links moved to the kept role or permission
  int64_t LinksRemoved = 0;   // links removed: of a removed copy with an equal one kept, or a second one
  int64_t GrantsMoved = 0;    // grants moved to the kept role
  int64_t GrantsRemoved = 0;  // grants removed: of a removed role where the account holds the kept one, or a second one

  bool Empty() const { return *this == RepairReport{}; }
  // "permissions=%d parents=%d roles=%d links_moved=%d links_removed=%d
  // grants_moved=%d grants_removed=%d"
  std::string String() const;
  RepairReport& operator+=(const RepairReport& other);
  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

struct ParentFix {
  std::string PermissionID;
  std::string Parent;  // the id text to store
};

// The writes, in the order they are to be made: a reader never sees a
// child without a parent, a kept role without a link its copy had, or an
// account without a grant it had.
struct RepairPlan {
  std::vector<ParentFix> parents;
  std::vector<domain::entity::RolePermission> newLinks;  // zero ids: the repository gives them
  std::vector<domain::entity::UserRole> newGrants;       // zero ids: the repository gives them
  std::vector<std::string> removedLinks;                 // id texts
  std::vector<std::string> removedGrants;
  std::vector<std::string> removedRoles;
  std::vector<std::string> removedPermissions;
  RepairReport report;
  SeedState after;  // the state once these writes are made (new records without ids)

  bool Empty() const { return report.Empty(); }
};

// The repair of `state` for `tenantID`, whose catalog is `catalog`.
RepairPlan PlanRepair(const SeedState& state, const std::vector<CatalogEntry>& catalog, const std::string& tenantID);

}  // namespace brimwell::permission::seed
