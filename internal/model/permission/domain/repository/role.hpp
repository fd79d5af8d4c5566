// RoleRepository: where a tenant's roles are stored and found. Every
// operation is scoped by the tenant's id as well as the role's id or key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/role.hpp"

namespace brimwell::permission::domain::repository {

// A partial change of a role: an absent field stays as it is. Status is plain
// text, not the Status enumeration: nothing checks it.
struct RoleUpdate {
  std::optional<std::string> DisplayName;
  std::optional<std::string> Status;
};

class RoleRepository {
 public:
  virtual ~RoleRepository() = default;

  // Removes the tenant's role with the hex id `id` (only the role document);
  // ErrRoleNotFound when nothing was removed or `id` is not an object id.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& tenantID,
                               const std::string& id) = 0;
  // The tenant's role with the hex id `id`; ErrRoleNotFound when none.
  virtual errors::Result<entity::Role> GetByID(const context::Context& ctx, const std::string& tenantID,
                                               const std::string& id) = 0;
  // The tenant's role with `key`; ErrRoleNotFound when none.
  virtual errors::Result<entity::Role> GetByKey(const context::Context& ctx, const std::string& tenantID,
                                                const std::string& key) = 0;
  // Stores `role` whole, first giving it an id and time stamps where they are
  // zero (in place). ErrRoleDuplicate when its key is taken in its tenant.
  virtual errors::Error Insert(const context::Context& ctx, entity::Role& role) = 0;
  // Stores `roles` in order with one ordered insert, first completing each
  // as Insert does (one time value for all). The store stops at the first
  // rejected role, keeping the ones before it; ErrRoleDuplicate when that
  // was a taken key. An empty list sends nothing.
  virtual errors::Error InsertMany(const context::Context& ctx, std::vector<entity::Role>& roles) = 0;
  // Every role of the tenant whose key is among `keys`, in the store's order;
  // a key stored twice gives both roles. An empty list sends nothing.
  virtual errors::Result<std::vector<entity::Role>> ListByKeys(const context::Context& ctx, const std::string& tenantID,
                                                               const std::vector<std::string>& keys) = 0;
  // The tenant's roles, system roles first, each group in ascending key order.
  virtual errors::Result<std::vector<entity::Role>> ListByTenant(const context::Context& ctx,
                                                                 const std::string& tenantID) = 0;
  // The tenant's roles among `ids`, in the store's order; ids that are not
  // object ids, have no document or name another tenant's role are left out.
  virtual errors::Result<std::vector<entity::Role>> ListByTenantAndIDs(const context::Context& ctx,
                                                                       const std::string& tenantID,
                                                                       const std::vector<std::string>& ids) = 0;
  // Applies `update` and returns the role as it is afterwards; without an
  // update, the stored role as GetByID gives it. ErrRoleNotFound when none.
  virtual errors::Result<entity::Role> Update(const context::Context& ctx, const std::string& tenantID,
                                              const std::string& id, const std::optional<RoleUpdate>& update) = 0;
};

}  // namespace brimwell::permission::domain::repository
