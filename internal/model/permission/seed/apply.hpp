// Apply: writes the built-in permission catalog into the store and gives
// tenants their default system roles with the permission links they grant.
//
// Every write is an upsert by name, a look-up-then-create, or a sync of a
// role's links to the resolved set, so running Apply again over a seeded
// store creates nothing new and repairs whatever an interrupted run left
// behind. At no point does a reader of a seeded store see a catalog
// permission lose its parent or a system role lose its links.
// Apply stops at the first error and undoes nothing; no transaction spans its
// writes. Every repository call gets the caller's context unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/repository/permission.hpp"
#include "internal/model/permission/domain/repository/role.hpp"
#include "internal/model/permission/domain/repository/role_permission.hpp"
#include "internal/model/permission/seed/catalog.hpp"
#include "internal/model/permission/seed/resolve.hpp"

namespace brimwell::permission::seed {

struct ApplyOptions {
  std::vector<std::string> TenantIDs;  // tenant_id texts, seeded in this order; may be empty
  bool SkipCatalog = false;            // use the stored permissions as they are
};

// What one Apply call wrote.
struct Report {
  int64_t CatalogUpserted = 0;    // catalog entries written by the first catalog pass
  int64_t RolesUpserted = 0;      // system roles created (existing ones are not counted)
  int64_t RolePermissionSet = 0;  // permission ids set on roles, summed over roles

  friend bool operator==(const Report&, const Report&) = default;
};

// Parses the catalog (also with SkipCatalog, so a broken catalog fails every
// call before anything is written), upserts it unless SkipCatalog, and then
// seeds the roles of each tenant in TenantIDs. On failure only the error is
// returned; the catalog parse error, the index loads and the role resolution
// come back unchanged, the repository writes wrapped with "permission seed: ".
errors::Result<Report> Apply(const context::Context& ctx, domain::repository::PermissionRepository& perms,
                             domain::repository::RoleRepository& roles,
                             domain::repository::RolePermissionRepository& rolePerms, const ApplyOptions& opts);

// Writes `entries` in two passes that share one update time. The first
// upserts every entry (and counts it in report.CatalogUpserted): with its
// parent's id text when the parent was stored before the call, else with an
// empty parent. The second upserts the entries left without their parent
// again, now with the parent's id text; on a seeded store it writes nothing.
// Parents are looked up among all stored permissions, so a parent outside
// the catalog may be used. A stored parent link is thus never cleared on the
// way, and the store only ever holds parent ids, never names.
// Errors: "permission seed: upsert %s: %w", "permission seed: parent %q for
// %q not found", "permission seed: link parent %s: %w", or the id index's
// load error unchanged.
errors::Error upsertCatalog(const context::Context& ctx, domain::repository::PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries, Report& report);

// All stored permissions, whatever their status.
struct CatalogIndex {
  std::vector<domain::entity::Permission> allPerms;  // stably sorted by name, byte by byte
  PermissionByName permByName;                        // a shared name maps to the last in that order
};

// Reads every stored permission once. The store's error comes back unchanged.
errors::Result<CatalogIndex> loadCatalogIndex(const context::Context& ctx,
                                              domain::repository::PermissionRepository& perms);

// Name to id text (24 lower-case hexadecimal characters) of every stored
// permission, from a loadCatalogIndex read of its own.
errors::Result<std::unordered_map<std::string, std::string>> loadCatalogIDIndex(
    const context::Context& ctx, domain::repository::PermissionRepository& perms);

// For each default system role in table order: looks the role up by key and
// creates it only when it is not found (an existing role is used as stored;
// a duplicate on the insert re-reads the role that won), resolves its
// permission ids over `allPerms` and makes its links exactly those
// (RolePermissionRepository::SyncForRole). Errors: "permission seed:
// tenant=%s look up role %s: %w", "permission seed: tenant=%s create role
// %s: %w", "permission seed: tenant=%s set role perms %s: %w", or the
// resolution's error unchanged.
errors::Error seedTenantRoles(const context::Context& ctx, domain::repository::RoleRepository& roles,
                              domain::repository::RolePermissionRepository& rolePerms, const std::string& tenantID,
                              const std::vector<domain::entity::Permission>& allPerms,
                              const PermissionByName& permByName, Report& report);

}  // namespace brimwell::permission::seed
