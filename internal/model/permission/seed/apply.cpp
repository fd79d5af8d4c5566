#include "internal/model/permission/seed/apply.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/enum/status.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/domain/link_diff.hpp"
#include "internal/model/permission/seed/apply_ids.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;
using domain::entity::Role;
using domain::entity::RolePermission;
using domain::repository::LinkPrune;
using domain::repository::PermissionRepository;
using domain::repository::RolePermissionRepository;
using domain::repository::RoleRepository;
namespace enums = domain::enums;

namespace {

Role systemRoleOf(const SystemRoleDefinition& def, const std::string& tenantID) {
  Role role;
  role.ID = newSystemRoleID(tenantID, def.Key);
  role.TenantID = tenantID;
  role.Key = def.Key;
  role.DisplayName = def.DisplayName;
  role.Status = enums::StatusOpen;
  role.IsSystem = true;
  return role;
}

// One default system role of the tenant as the seed is to leave it.
struct RolePlan {
  const SystemRoleDefinition* def;
  Role role;                             // the stored one, or the one to create
  bool create = false;                   // not stored yet
  std::vector<std::string> permissions;  // the resolved permission ids
};

std::unordered_map<std::string, std::vector<RolePermission>> linksByRole(const std::vector<RolePermission>& links) {
  std::unordered_map<std::string, std::vector<RolePermission>> byRole;
  for (const RolePermission& link : links) byRole[link.RoleID].push_back(link);
  return byRole;
}

// The writes that leave the planned roles with exactly their links: the
// links to insert (with the key of their role, for error messages) and the
// links to remove.
struct LinkWrites {
  std::vector<RolePermission> inserts;
  std::vector<std::string> insertKeys;
  std::vector<LinkPrune> prunes;
  std::vector<std::string> pruneKeys;

  void add(const RolePlan& plan, const std::vector<RolePermission>& stored, int64_t now) {
    const std::string roleID = plan.role.ID.Hex();
    const domain::LinkDiff diff = domain::DiffLinks(stored, plan.permissions);
    for (const std::string& permissionID : diff.Missing) {
      inserts.push_back({objectid::ObjectID::New(), plan.role.TenantID, roleID, permissionID, now, now});
      insertKeys.push_back(plan.def->Key);
    }
    if (diff.RemoveAny) prune({roleID, plan.permissions, diff.Repeated}, plan.def->Key);
  }
  void prune(LinkPrune p, const std::string& key) {
    prunes.push_back(std::move(p));
    pruneKeys.push_back(key);
  }
};

// Links that an earlier run wrote for this system role before it stopped
// (their role ids carry the seed's mark, and no such role is stored): a role
// still to be created takes the lowest of those ids, so that the links
// become its own; the links of the other ids are removed.
void adoptLeftLinks(RolePlan& plan,
                    const std::unordered_map<std::string, std::vector<RolePermission>>& storedLinks,
                    LinkWrites& writes) {
  std::vector<std::string> left;
  for (const auto& [roleID, links] : storedLinks) {
    if (roleID != plan.role.ID.Hex() && isSystemRoleID(roleID, plan.role.TenantID, plan.def->Key)) left.push_back(roleID);
  }
  std::sort(left.begin(), left.end());
  for (size_t i = 0; i < left.size(); ++i) {
    if (i == 0 && plan.create) {
      plan.role.ID = *objectid::ObjectID::FromHex(left[0]);
      continue;
    }
    writes.prune({left[i], {}, {}}, plan.def->Key);
  }
}

errors::Error linkError(const std::string& tenantID, const std::string& key, const errors::Error& err) {
  return format::Errorf("permission seed: tenant=%s set role perms %s: %w", tenantID, key, err);
}

// Inserts the links of `writes` in one request; the links go in before any
// role they belong to is created.
errors::Error insertLinks(const context::Context& ctx, RolePermissionRepository& links, const std::string& tenantID,
                          LinkWrites& writes) {
  if (writes.inserts.empty()) return {};
  if (errors::Error err = links.BulkInsert(ctx, writes.inserts)) return linkError(tenantID, writes.insertKeys.front(), err);
  writes.inserts.clear();
  writes.insertKeys.clear();
  return {};
}

// Creates the roles of `pending` (their links are stored already) with one
// insert. When the store refuses one as a duplicate, another writer created
// roles meanwhile: they are read back, the roles this call did create count,
// a role of another writer replaces the planned one (whose links are removed,
// and whose set the other role's links are synced to), and the roles still
// missing are inserted again. A duplicate that no stored role explains (an
// index over other keys) fails with the role's key.
errors::Error createRoles(const context::Context& ctx, const Repositories& repos, const std::string& tenantID,
                          std::vector<RolePlan*> pending, LinkWrites& writes, Report& counts) {
  while (!pending.empty()) {
    std::vector<Role> batch;
    for (const RolePlan* plan : pending) batch.push_back(plan->role);
    errors::Error err = repos.Roles.InsertMany(ctx, batch);
    if (!err) {
      for (size_t i = 0; i < pending.size(); ++i) pending[i]->role = batch[i];
      counts.RolesUpserted += static_cast<int64_t>(pending.size());
      return {};
    }
    if (!errors::Is(err, domain::ErrRoleDuplicate)) {
      return format::Errorf("permission seed: tenant=%s create role %s: %w", tenantID, pending.front()->def->Key, err);
    }

    auto reread = ReadTenantState(ctx, {repos.Permissions, repos.Roles, repos.Links}, tenantID);
    if (!reread.ok()) return reread.error();
    const auto storedLinks = linksByRole(reread->Links);
    const int64_t now = clock::NowMillis();
    std::vector<RolePlan*> missing;
    for (size_t i = 0; i < pending.size(); ++i) {
      RolePlan* plan = pending[i];
      const std::string planned = plan->role.ID.Hex();
      bool ours = std::any_of(reread->SystemRoles.begin(), reread->SystemRoles.end(),
                              [&](const Role& r) { return r.ID.Hex() == planned; });
      const Role* other = StoredSystemRole(*reread, plan->def->Key);
      if (ours) {
        plan->role = batch[i];
        ++counts.RolesUpserted;
      } else if (other != nullptr) {
        writes.prune({planned, {}, {}}, plan->def->Key);
        plan->role = *other;
        auto links = storedLinks.find(plan->role.ID.Hex());
        writes.add(*plan, links == storedLinks.end() ? std::vector<RolePermission>{} : links->second, now);
      } else {
        missing.push_back(plan);
      }
    }
    if (missing.size() == pending.size()) {
      // Best effort: the links written for roles that will not exist.
      for (const RolePlan* plan : missing) writes.prune({plan->role.ID.Hex(), {}, {}}, plan->def->Key);
      (void)repos.Links.PruneLinks(ctx, tenantID, writes.prunes);
      return format::Errorf("permission seed: tenant=%s create role %s: %w", tenantID, missing.front()->def->Key, err);
    }
    if (errors::Error linked = insertLinks(ctx, repos.Links, tenantID, writes)) return linked;
    pending = std::move(missing);
  }
  return {};
}

// Gives the tenant its default system roles with exactly their links, over
// `state` (whose permissions include what the catalog upsert wrote).
errors::Error seedSystemRoles(const context::Context& ctx, const Repositories& repos, const std::string& tenantID,
                              const TenantState& state, TenantSeed& out) {
  const CatalogIndex index = indexCatalog(state.Permissions);
  std::vector<RolePlan> plans;
  for (const SystemRoleDefinition& def : DefaultSystemRoles()) {
    auto ids = resolveRolePermissionIDs(def, index.allPerms, index.permByName);
    if (!ids.ok()) return ids.error();
    const Role* stored = StoredSystemRole(state, def.Key);
    plans.push_back({&def, stored ? *stored : systemRoleOf(def, tenantID), stored == nullptr, std::move(ids).value()});
  }

  const auto storedLinks = linksByRole(state.Links);
  const int64_t now = clock::NowMillis();
  LinkWrites writes;
  std::vector<RolePlan*> toCreate;
  for (RolePlan& plan : plans) adoptLeftLinks(plan, storedLinks, writes);
  for (RolePlan& plan : plans) {
    auto links = storedLinks.find(plan.role.ID.Hex());
    writes.add(plan, links == storedLinks.end() ? std::vector<RolePermission>{} : links->second, now);
    if (plan.create) toCreate.push_back(&plan);
  }
  if (errors::Error err = insertLinks(ctx, repos.Links, tenantID, writes)) return err;
  if (errors::Error err = createRoles(ctx, repos, tenantID, toCreate, writes, out.Counts)) return err;
  if (!writes.prunes.empty()) {
    if (errors::Error err = repos.Links.PruneLinks(ctx, tenantID, writes.prunes)) {
      return linkError(tenantID, writes.pruneKeys.front(), err);
    }
  }
  for (RolePlan& plan : plans) {
    out.Counts.RolePermissionSet += static_cast<int64_t>(plan.permissions.size());
    out.Roles.push_back(std::move(plan.role));
  }
  return {};
}

}  // namespace

const Role* StoredSystemRole(const TenantState& state, const std::string& key) {
  const Role* chosen = nullptr;
  for (const Role& role : state.SystemRoles) {
    if (role.Key == key && (chosen == nullptr || role.ID.Hex() < chosen->ID.Hex())) chosen = &role;
  }
  return chosen;
}

errors::Result<TenantSeed> SeedTenant(const context::Context& ctx, const Repositories& repos,
                                      const std::vector<CatalogEntry>& entries, const std::string& tenantID,
                                      TenantState state, bool skipCatalog) {
  TenantSeed seed;
  if (!skipCatalog) {
    if (errors::Error err = upsertCatalog(ctx, repos.Permissions, entries, state.Permissions, seed.Counts)) return err;
  }
  if (errors::Error err = seedSystemRoles(ctx, repos, tenantID, state, seed)) return err;
  return seed;
}

errors::Result<Report> Apply(const context::Context& ctx, PermissionRepository& perms, RoleRepository& roles,
                             RolePermissionRepository& rolePerms, const ApplyOptions& opts) {
  Report report;
  auto entries = LoadCatalog();
  if (!entries.ok()) return entries.error();
  if (opts.TenantIDs.empty()) {
    if (!opts.SkipCatalog) {
      if (errors::Error err = upsertCatalog(ctx, perms, *entries, report)) return err;
    }
    return report;
  }

  const Repositories repos{perms, roles, rolePerms};
  bool catalogWritten = opts.SkipCatalog;
  for (const std::string& tenantID : opts.TenantIDs) {
    auto state = ReadTenantState(ctx, repos, tenantID);
    if (!state.ok()) return state.error();
    auto seed = SeedTenant(ctx, repos, *entries, tenantID, std::move(state).value(), catalogWritten);
    if (!seed.ok()) return seed.error();
    catalogWritten = true;
    report.CatalogUpserted += seed->Counts.CatalogUpserted;
    report.RolesUpserted += seed->Counts.RolesUpserted;
    report.RolePermissionSet += seed->Counts.RolePermissionSet;
  }
  return report;
}

CatalogIndex indexCatalog(std::vector<Permission> perms) {
  CatalogIndex index;
  index.allPerms = std::move(perms);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, like memcmp.
  std::stable_sort(index.allPerms.begin(), index.allPerms.end(),
                   [](const Permission& a, const Permission& b) { return a.Name < b.Name; });
  index.permByName.reserve(index.allPerms.size());
  for (const Permission& p : index.allPerms) index.permByName.insert_or_assign(p.Name, p);
  return index;
}

errors::Result<CatalogIndex> loadCatalogIndex(const context::Context& ctx, PermissionRepository& perms) {
  auto stored = perms.GetAll(ctx, std::nullopt);
  if (!stored.ok()) return stored.error();
  return indexCatalog(std::move(stored).value());
}

}  // namespace brimwell::permission::seed
