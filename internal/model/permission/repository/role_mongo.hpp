// roleRepository: RoleRepository on the "roles" collection.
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
#include "internal/model/permission/domain/repository/role.hpp"

namespace brimwell::permission::repository {

struct RoleRepositoryParam {
  const mongo::Conf* Conf = nullptr;  // read only while the handle is opened
};

// Opens a store handle on "roles"; when that fails the process ends with the
// store's message on standard error and exit status 2. Creates no index.
std::shared_ptr<domain::repository::RoleRepository> NewRoleRepository(RoleRepositoryParam param);

class roleRepository final : public domain::repository::RoleRepository {
 public:
  explicit roleRepository(std::shared_ptr<mongo::DocumentDBUseCase> db) : db(std::move(db)) {}

  errors::Error Delete(const context::Context& ctx, const std::string& tenantID, const std::string& id) override;
  errors::Result<domain::entity::Role> GetByID(const context::Context& ctx, const std::string& tenantID,
                                               const std::string& id) override;
  errors::Result<domain::entity::Role> GetByKey(const context::Context& ctx, const std::string& tenantID,
                                                const std::string& key) override;
  errors::Error Insert(const context::Context& ctx, domain::entity::Role& role) override;
  errors::Error InsertMany(const context::Context& ctx, std::vector<domain::entity::Role>& roles) override;
  errors::Result<std::vector<domain::entity::Role>> ListByKeys(const context::Context& ctx,
                                                               const std::string& tenantID,
                                                               const std::vector<std::string>& keys) override;
  errors::Result<std::vector<domain::entity::Role>> ListByTenant(const context::Context& ctx,
                                                                 const std::string& tenantID) override;
  errors::Result<std::vector<domain::entity::Role>> ListByTenantAndIDs(
      const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& ids) override;
  errors::Result<domain::entity::Role> Update(const context::Context& ctx, const std::string& tenantID,
                                              const std::string& id,
                                              const std::optional<domain::repository::RoleUpdate>& update) override;

  // Ascending compound indexes ("tenant_id", "key") unique and
  // ("tenant_id", "is_system"), in that order; stops at the first failure.
  errors::Error Index20260521001UP(const context::Context& ctx);

 private:
  std::shared_ptr<mongo::DocumentDBUseCase> db;
};

}  // namespace brimwell::permission::repository
