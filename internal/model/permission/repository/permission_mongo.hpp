// permissionRepository: PermissionRepository on the "permissions" collection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/model/permission/domain/repository/permission.hpp"

namespace brimwell::permission::repository {

struct PermissionRepositoryParam {
  const mongo::Conf* Conf = nullptr;  // read only while the handle is opened
};

// Opens a store handle on "permissions"; when that fails the process ends
// with the store's message on standard error and exit status 2. Creates no index.
std::shared_ptr<domain::repository::PermissionRepository> NewPermissionRepository(PermissionRepositoryParam param);

class permissionRepository final : public domain::repository::PermissionRepository {
 public:
  explicit permissionRepository(std::shared_ptr<mongo::DocumentDBUseCase> db) : db(std::move(db)) {}

  errors::Result<std::vector<domain::entity::Permission>> GetAll(
      const context::Context& ctx, const std::optional<domain::enums::Status>& status) override;
  errors::Result<domain::entity::Permission> GetByID(const context::Context& ctx, const std::string& id) override;
  errors::Result<std::vector<domain::entity::Permission>> GetByIDs(const context::Context& ctx,
                                                                   const std::vector<std::string>& ids) override;
  errors::Result<domain::entity::Permission> GetByName(const context::Context& ctx,
                                                       const std::string& name) override;
  errors::Result<std::vector<domain::entity::Permission>> GetByNames(
      const context::Context& ctx, const std::vector<std::string>& names) override;
  errors::Error Insert(const context::Context& ctx, domain::entity::Permission& perm) override;
  errors::Error UpdateStatus(const context::Context& ctx, const std::string& id,
                             const domain::enums::Status& status) override;
  errors::Error UpsertByName(const context::Context& ctx, domain::entity::Permission& perm) override;
  errors::Result<std::vector<bool>> UpsertManyByName(const context::Context& ctx,
                                                     std::vector<domain::entity::Permission>& perms) override;
  errors::Error SetParent(const context::Context& ctx, const std::string& id, const std::string& parent) override;
  errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override;

  // Ascending indexes on "name" (unique), "parent", "status" and "type", in
  // that order; stops at the first failure.
  errors::Error Index20260521001UP(const context::Context& ctx);

 private:
  std::shared_ptr<mongo::DocumentDBUseCase> db;
};

}  // namespace brimwell::permission::repository
