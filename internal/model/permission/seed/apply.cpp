#include "internal/model/permission/seed/apply.hpp"

#include <algorithm>
#include <chrono>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/domain/enum/permission_type.hpp"
#include "internal/model/permission/domain/enum/status.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;
using domain::entity::Role;
using domain::repository::PermissionRepository;
using domain::repository::RolePermissionRepository;
using domain::repository::RoleRepository;
namespace enums = domain::enums;

namespace {

// The stored form of `entry` with the given parent id text; an empty status
// or type gets the catalog defaults.
Permission permissionOf(const CatalogEntry& entry, std::string parentID, int64_t now) {
  Permission p;
  p.Parent = std::move(parentID);
  p.Name = entry.Name;
  p.HTTPMethods = entry.HTTPMethods;
  p.HTTPPath = entry.HTTPPath;
  p.Status = entry.Status.empty() ? enums::StatusOpen : enums::Status(entry.Status);
  p.Type = entry.Type.empty() ? enums::PermissionTypeBackendUser : enums::PermissionType(entry.Type);
  p.UpdateAt = now;
  return p;
}

Role systemRoleOf(const SystemRoleDefinition& def, const std::string& tenantID) {
  Role role;
  role.ID = objectid::ObjectID::New();
  role.TenantID = tenantID;
  role.Key = def.Key;
  role.DisplayName = def.DisplayName;
  role.Status = enums::StatusOpen;
  role.IsSystem = true;
  return role;
}

// The tenant's stored role for `def`, created when the store has none.
// Only "not found" creates it: any other look-up failure (a store error, a
// stored role that does not decode) stops the seed, so that a role the
// look-up could not read is never created a second time. A duplicate on the
// insert means someone else created it meanwhile: that role is read and used.
errors::Result<Role> systemRole(const context::Context& ctx, RoleRepository& roles, const SystemRoleDefinition& def,
                                const std::string& tenantID, Report& report) {
  auto found = roles.GetByKey(ctx, tenantID, def.Key);
  if (found.ok()) return found;
  if (!errors::Is(found.error(), domain::ErrRoleNotFound)) {
    return format::Errorf("permission seed: tenant=%s look up role %s: %w", tenantID, def.Key, found.error());
  }
  Role role = systemRoleOf(def, tenantID);
  errors::Error err = roles.Insert(ctx, role);
  if (!err) {
    ++report.RolesUpserted;
    return role;
  }
  if (errors::Is(err, domain::ErrRoleDuplicate)) {
    auto existing = roles.GetByKey(ctx, tenantID, def.Key);
    if (existing.ok()) return existing;
    // Not there under this tenant and key: the duplicate was about another
    // index, and the insert's error is the one to report.
    if (!errors::Is(existing.error(), domain::ErrRoleNotFound)) {
      return format::Errorf("permission seed: tenant=%s look up role %s: %w", tenantID, def.Key, existing.error());
    }
  }
  return format::Errorf("permission seed: tenant=%s create role %s: %w", tenantID, def.Key, err);
}

}  // namespace

errors::Result<Report> Apply(const context::Context& ctx, PermissionRepository& perms, RoleRepository& roles,
                             RolePermissionRepository& rolePerms, const ApplyOptions& opts) {
  Report report;
  auto entries = LoadCatalog();
  if (!entries.ok()) return entries.error();

  if (!opts.SkipCatalog) {
    if (errors::Error err = upsertCatalog(ctx, perms, *entries, report)) return err;
  }
  if (opts.TenantIDs.empty()) return report;

  auto index = loadCatalogIndex(ctx, perms);
  if (!index.ok()) return index.error();
  for (const std::string& tenantID : opts.TenantIDs) {
    if (errors::Error err = seedTenantRoles(ctx, roles, rolePerms, tenantID, index->allPerms, index->permByName, report)) {
      return err;
    }
  }
  return report;
}

errors::Error upsertCatalog(const context::Context& ctx, PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries, Report& report) {
  const int64_t now = clock::NowMillis();

  std::unordered_map<std::string, std::string> parentByName;
  for (const CatalogEntry& entry : entries) parentByName.insert_or_assign(entry.Name, entry.Parent);

  // Pass 1 writes every entry. An entry whose parent is stored already gets
  // the parent's id at once, so that a reader of a seeded store never sees
  // the tree torn apart; the others start with an empty parent (the store
  // only ever holds parent ids, never names) and are linked by pass 2.
  auto knownIDs = loadCatalogIDIndex(ctx, perms);
  if (!knownIDs.ok()) return knownIDs.error();
  std::vector<const CatalogEntry*> unlinked;
  for (const CatalogEntry& entry : entries) {
    const std::string& parentName = parentByName.at(entry.Name);
    auto known = parentName.empty() ? knownIDs->end() : knownIDs->find(parentName);
    Permission p = permissionOf(entry, known == knownIDs->end() ? "" : known->second, now);
    if (errors::Error err = perms.UpsertByName(ctx, p)) {
      return format::Errorf("permission seed: upsert %s: %w", entry.Name, err);
    }
    ++report.CatalogUpserted;
    if (!parentName.empty() && known == knownIDs->end()) unlinked.push_back(&entry);
  }
  if (unlinked.empty()) return {};

  auto idByName = loadCatalogIDIndex(ctx, perms);
  if (!idByName.ok()) return idByName.error();

  for (const CatalogEntry* entry : unlinked) {
    const std::string& parentName = parentByName.at(entry->Name);
    auto parentID = idByName->find(parentName);
    if (parentID == idByName->end()) {
      return format::Errorf("permission seed: parent %q for %q not found", parentName, entry->Name);
    }
    Permission p = permissionOf(*entry, parentID->second, now);
    if (errors::Error err = perms.UpsertByName(ctx, p)) {
      return format::Errorf("permission seed: link parent %s: %w", entry->Name, err);
    }
  }
  return {};
}

errors::Result<CatalogIndex> loadCatalogIndex(const context::Context& ctx, PermissionRepository& perms) {
  auto stored = perms.GetAll(ctx, std::nullopt);
  if (!stored.ok()) return stored.error();

  CatalogIndex index;
  index.allPerms = std::move(stored).value();
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, like memcmp.
  std::stable_sort(index.allPerms.begin(), index.allPerms.end(),
                   [](const Permission& a, const Permission& b) { return a.Name < b.Name; });
  index.permByName.reserve(index.allPerms.size());
  for (const Permission& p : index.allPerms) index.permByName.insert_or_assign(p.Name, p);
  return index;
}

errors::Result<std::unordered_map<std::string, std::string>> loadCatalogIDIndex(const context::Context& ctx,
                                                                                PermissionRepository& perms) {
  auto index = loadCatalogIndex(ctx, perms);
  if (!index.ok()) return index.error();
  std::unordered_map<std::string, std::string> idByName;
  idByName.reserve(index->permByName.size());
  for (const auto& [name, p] : index->permByName) idByName.emplace(name, p.ID.Hex());
  return idByName;
}

errors::Error seedTenantRoles(const context::Context& ctx, RoleRepository& roles, RolePermissionRepository& rolePerms,
                              const std::string& tenantID, const std::vector<Permission>& allPerms,
                              const PermissionByName& permByName, Report& report) {
  for (const SystemRoleDefinition& def : DefaultSystemRoles()) {
    auto role = systemRole(ctx, roles, def, tenantID, report);
    if (!role.ok()) return role.error();

    auto ids = resolveRolePermissionIDs(def, allPerms, permByName);
    if (!ids.ok()) return ids.error();
    if (errors::Error err = rolePerms.SyncForRole(ctx, tenantID, role->ID.Hex(), *ids)) {
      return format::Errorf("permission seed: tenant=%s set role perms %s: %w", tenantID, def.Key, err);
    }
    report.RolePermissionSet += static_cast<int64_t>(ids->size());
  }
  return {};
}

}  // namespace brimwell::permission::seed
