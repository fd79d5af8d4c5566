// rolePermissionRepository: RolePermissionRepository on the
// "role_permissions" collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/model/permission/domain/repository/role_permission.hpp"

namespace brimwell::permission::repository {

// The caller keeps ownership of Conf and must keep it alive until NewRolePermissionRepository
// returns.
struct RolePermissionRepositoryParam {
  const mongo::Conf* Conf = nullptr;  // read only while the handle is opened
};

// Opens a store handle on "role_permissions"; when that fails the process
// ends with the store's message on standard error and exit status 2. Creates
// no index.
std::shared_ptr<domain::repository::RolePermissionRepository> NewRolePermissionRepository(
    RolePermissionRepositoryParam param);

// The handle is the only state, so nothing is cached between calls and each list comes from the
// store. The index method is not an override: code holding just the interface pointer from the
// factory cannot call it.
class rolePermissionRepository final : public domain::repository::RolePermissionRepository {
 public:
  // Inside the parentheses db is the parameter, which hides the member of the same name.
  explicit rolePermissionRepository(std::shared_ptr<mongo::DocumentDBUseCase> db) : db(std::move(db)) {}

  errors::Error BulkInsert(const context::Context& ctx, std::vector<domain::entity::RolePermission>& rps) override;
  // Takes no tenant: links to the permission go in all tenants, and the result counts them. A
  // repeated call gives 0.
  errors::Result<int64_t> DeleteByPermission(const context::Context& ctx, const std::string& permissionID) override;
  // A role without links is a success too; the number removed is not reported.
  errors::Error DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                             const std::string& roleID) override;
  // Changes rp in place: a missing id and unset times are filled in, while times already set stay.
  errors::Error Insert(const context::Context& ctx, domain::entity::RolePermission& rp) override;
  errors::Error PruneLinks(const context::Context& ctx, const std::string& tenantID,
                           const std::vector<domain::repository::LinkPrune>& prunes) override;
  errors::Result<std::vector<domain::entity::RolePermission>> ListByRole(const context::Context& ctx,
                                                                         const std::string& tenantID,
                                                                         const std::string& roleID) override;
  errors::Result<std::vector<domain::entity::RolePermission>> ListByRoles(
      const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& roleIDs) override;
  errors::Result<std::vector<domain::entity::RolePermission>> ListByTenant(const context::Context& ctx,
                                                                           const std::string& tenantID) override;
  errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override;
  // Even links that stay are written anew, with a new id and new times; an empty list clears the
  // role.
  errors::Error SetForRole(const context::Context& ctx, const std::string& tenantID, const std::string& roleID,
                           const std::vector<std::string>& permissionIDs) override;
  // Links that stay keep their records. The order of permissionIDs does not matter, and a role
  // already in sync costs one read and no write.
  errors::Error SyncForRole(const context::Context& ctx, const std::string& tenantID, const std::string& roleID,
                            const std::vector<std::string>& permissionIDs) override;

  // Ascending compound indexes ("tenant_id", "role_id", "permission_id")
  // unique and ("tenant_id", "permission_id"), in that order; stops at the
  // first failure.
  errors::Error Index20260521001UP(const context::Context& ctx);

 private:
  // Shared ownership keeps the handle alive at least as long as this repository.
  std::shared_ptr<mongo::DocumentDBUseCase> db;
};

}  // namespace brimwell::permission::repository
