// ReadTenantState: the reads of a tenant's seed, sent together.
#include <functional>
#include <thread>
#include <unordered_set>

#include "internal/library/format/format.hpp"
#include "internal/model/permission/seed/apply.hpp"
#include "internal/model/permission/seed/apply_ids.hpp"

namespace brimwell::permission::seed {
namespace {

using domain::entity::Role;
using domain::entity::RolePermission;

// Runs every call at the same time: all but the last on threads of their
// own, the last on the caller's; returns once all have.
void together(const std::vector<std::function<void()>>& calls) {
  if (calls.empty()) return;
  std::vector<std::thread> threads;
  threads.reserve(calls.size() - 1);
  for (size_t i = 0; i + 1 < calls.size(); ++i) threads.emplace_back(calls[i]);
  calls.back()();
  for (std::thread& t : threads) t.join();
}

std::vector<std::string> systemRoleKeys() {
  std::vector<std::string> keys;
  for (const SystemRoleDefinition& def : DefaultSystemRoles()) keys.push_back(def.Key);
  return keys;
}

// The links among `links` whose role is one of `roles`, or whose role id
// the seed made for a system role of the tenant.
std::vector<RolePermission> linksOf(const std::string& tenantID, const std::vector<Role>& roles,
                                    std::vector<RolePermission> links) {
  std::unordered_set<std::string> ids;
  for (const Role& role : roles) ids.insert(role.ID.Hex());
  auto seedMade = [&](const std::string& roleID) {
    for (const SystemRoleDefinition& def : DefaultSystemRoles()) {
      if (isSystemRoleID(roleID, tenantID, def.Key)) return true;
    }
    return false;
  };
  std::erase_if(links, [&](const RolePermission& link) { return !ids.contains(link.RoleID) && !seedMade(link.RoleID); });
  return links;
}

}  // namespace

errors::Result<TenantState> ReadTenantState(const context::Context& ctx, const Repositories& repos,
                                            const std::string& tenantID, const std::string& uid) {
  errors::Result<std::vector<domain::entity::Permission>> perms = std::vector<domain::entity::Permission>{};
  errors::Result<std::vector<Role>> roles = std::vector<Role>{};
  errors::Result<std::vector<RolePermission>> links = std::vector<RolePermission>{};
  errors::Result<std::vector<domain::entity::UserRole>> grants = std::vector<domain::entity::UserRole>{};
  const bool readGrants = repos.Grants != nullptr && !uid.empty();

  // Links are read for the whole tenant, as the roles' ids are not known yet.
  std::vector<std::function<void()>> reads = {
      [&] { perms = repos.Permissions.GetAll(ctx, std::nullopt); },
      [&] { roles = repos.Roles.ListByKeys(ctx, tenantID, systemRoleKeys()); },
      [&] { links = repos.Links.ListByTenant(ctx, tenantID); },
  };
  if (readGrants) reads.push_back([&] { grants = repos.Grants->ListByUser(ctx, tenantID, uid); });
  together(reads);

  if (!perms.ok()) return perms.error();
  if (!roles.ok()) return format::Errorf("permission seed: tenant=%s read roles: %w", tenantID, roles.error());
  if (!links.ok()) return format::Errorf("permission seed: tenant=%s read role links: %w", tenantID, links.error());
  if (!grants.ok()) {
    return format::Errorf("permission seed: tenant=%s read grants of %s: %w", tenantID, uid, grants.error());
  }
  TenantState state;
  state.Permissions = std::move(perms).value();
  state.SystemRoles = std::move(roles).value();
  state.Links = linksOf(tenantID, state.SystemRoles, std::move(links).value());
  state.Grants = std::move(grants).value();
  return state;
}

}  // namespace brimwell::permission::seed
