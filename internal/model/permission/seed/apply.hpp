// Apply: writes the built-in permission catalog into the store and gives
// tenants their default system roles with the permission links they grant.
//
// Every write is an upsert by name, a create of what is missing, or a sync of
// a role's links to the resolved set, so running Apply again over a seeded
// store creates nothing new and repairs whatever an interrupted run left
// behind. A reader of the store never sees a catalog permission without its
// final parent, nor a system role without its links: a new permission is
// written with the id of its parent (ids of new permissions are chosen before
// anything is sent, parents go first), and a new role's links are written
// before the role.
//
// A tenant costs few requests: its reads (permissions, system roles, their
// links) are sent together, then one bulk upsert of the catalog, one insert
// of the missing links, one insert of the missing roles and one delete of the
// surplus links, each only when there is something to send. Apply stops at
// the first error and undoes nothing; no transaction spans its writes. Every
// repository call gets the caller's context unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/domain/repository/permission.hpp"
#include "internal/model/permission/domain/repository/role.hpp"
#include "internal/model/permission/domain/repository/role_permission.hpp"
#include "internal/model/permission/domain/repository/user_role.hpp"
#include "internal/model/permission/seed/catalog.hpp"
#include "internal/model/permission/seed/resolve.hpp"

namespace brimwell::permission::seed {

struct ApplyOptions {
  std::vector<std::string> TenantIDs;  // tenant_id texts, seeded in this order; may be empty
  bool SkipCatalog = false;            // use the stored permissions as they are
};

// What one Apply call wrote.
struct Report {
  int64_t CatalogUpserted = 0;    // catalog entries written by the catalog upsert
  int64_t RolesUpserted = 0;      // system roles created (existing ones are not counted)
  int64_t RolePermissionSet = 0;  // permission ids set on roles, summed over roles

  friend bool operator==(const Report&, const Report&) = default;
};

// The repositories a seed works through. Grants may be null where no grant
// is read.
struct Repositories {
  domain::repository::PermissionRepository& Permissions;
  domain::repository::RoleRepository& Roles;
  domain::repository::RolePermissionRepository& Links;
  domain::repository::UserRoleRepository* Grants = nullptr;
};

// What the store holds for one tenant's seed, read before anything is written.
struct TenantState {
  std::vector<domain::entity::Permission> Permissions;  // every stored permission, by name
  // The tenant's roles whose key is one of the default system roles', every
  // one of them: a key stored twice gives both.
  std::vector<domain::entity::Role> SystemRoles;
  // Every link of SystemRoles, and the links an earlier run wrote for a
  // system role that it did not get to create (apply_ids.hpp).
  std::vector<domain::entity::RolePermission> Links;
  std::vector<domain::entity::UserRole> Grants;       // the user's grants in the tenant (when asked for)
};

// Reads the TenantState of `tenantID`, and the grants of `uid` when it is not
// empty and repos.Grants is set. The reads do not depend on each other and
// are sent together, each from its own thread. Errors: the permission read's
// unchanged, "permission seed: tenant=%s read roles: %w", "permission seed:
// tenant=%s read role links: %w", "permission seed: tenant=%s read grants of
// %s: %w"; when several fail, the first of these.
errors::Result<TenantState> ReadTenantState(const context::Context& ctx, const Repositories& repos,
                                            const std::string& tenantID, const std::string& uid = "");

// The stored system role with `key` that SeedTenant uses: of several with
// that key (written by another writer), the one with the lowest id, so that
// every run picks the same; null when none is stored.
const domain::entity::Role* StoredSystemRole(const TenantState& state, const std::string& key);

// What seeding one tenant left.
struct TenantSeed {
  Report Counts;
  // The tenant's system role of each default definition, in table order: the
  // stored one (the lowest id where a key is stored twice) or the one created.
  std::vector<domain::entity::Role> Roles;
};

// Seeds `tenantID` on `state` (from ReadTenantState): the catalog first
// (unless `skipCatalog`), then the system roles and their links. Errors as
// Apply's.
errors::Result<TenantSeed> SeedTenant(const context::Context& ctx, const Repositories& repos,
                                      const std::vector<CatalogEntry>& entries, const std::string& tenantID,
                                      TenantState state, bool skipCatalog);

// Parses the catalog (also with SkipCatalog, so a broken catalog fails every
// call before anything is written), and seeds each tenant in TenantIDs in
// turn (the catalog with the first; with no tenant, the catalog alone). On
// failure only the error is returned; the catalog parse error, the
// permission reads and the role resolution come back unchanged, the other
// reads and the writes wrapped with "permission seed: ".
errors::Result<Report> Apply(const context::Context& ctx, domain::repository::PermissionRepository& perms,
                             domain::repository::RoleRepository& roles,
                             domain::repository::RolePermissionRepository& rolePerms, const ApplyOptions& opts);

// Writes `entries` with one ordered bulk upsert by name over `stored` (every
// stored permission, as read just before), and counts them in
// report.CatalogUpserted. Each entry carries its parent's final id: the
// stored one, or the id chosen for a parent that the same upsert creates
// (parents are sent before their children). Parents are looked up among all
// stored permissions, so a parent outside the catalog may be used. When the
// store says that an upsert created a document where `stored` had one, or
// found one where it had none (someone else wrote meanwhile), the
// permissions are read again and those whose parent is not the stored
// parent's id are upserted again. On success `stored` is what the store
// holds afterwards. Errors: "permission seed: upsert %s: %w", "permission
// seed: parent %q for %q not found" (after the other entries are written, the
// entry itself with an empty parent), "permission seed: link parent %s: %w",
// or a read's error unchanged.
errors::Error upsertCatalog(const context::Context& ctx, domain::repository::PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries,
                            std::vector<domain::entity::Permission>& stored, Report& report);

// upsertCatalog over a read of every stored permission of its own.
errors::Error upsertCatalog(const context::Context& ctx, domain::repository::PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries, Report& report);

// All stored permissions, whatever their status.
struct CatalogIndex {
  std::vector<domain::entity::Permission> allPerms;  // stably sorted by name, byte by byte
  PermissionByName permByName;                        // a shared name maps to the last in that order
};

// The index over `perms`.
CatalogIndex indexCatalog(std::vector<domain::entity::Permission> perms);

// Reads every stored permission once. The store's error comes back unchanged.
errors::Result<CatalogIndex> loadCatalogIndex(const context::Context& ctx,
                                              domain::repository::PermissionRepository& perms);

}  // namespace brimwell::permission::seed
