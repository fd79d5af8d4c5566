// tenantRepository: TenantRepository on the "tenants" collection.
#pragma once

#include <memory>
#include <string>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/model/member/domain/repository/tenant.hpp"

namespace brimwell::member::repository {

struct TenantRepositoryParam {
  const mongo::Conf* Conf = nullptr;  // read only while the handle is opened
};

// Opens a store handle on "tenants"; when that fails the process ends with
// the store's message on standard error and exit status 2. Creates no index.
std::shared_ptr<domain::repository::TenantRepository> NewTenantRepository(TenantRepositoryParam param);

class tenantRepository final : public domain::repository::TenantRepository {
 public:
  explicit tenantRepository(std::shared_ptr<mongo::DocumentDBUseCase> db) : db(std::move(db)) {}

  errors::Result<domain::entity::Tenant> GetBySlug(const context::Context& ctx, const std::string& slug) override;
  errors::Result<domain::entity::Tenant> GetByTenantID(const context::Context& ctx,
                                                       const std::string& tenantID) override;
  errors::Result<domain::entity::Tenant> GetByUIDPrefix(const context::Context& ctx,
                                                        const std::string& uidPrefix) override;
  errors::Error Insert(const context::Context& ctx, domain::entity::Tenant& tenant) override;

  // Unique ascending indexes on "tenant_id", "slug" and "uid_prefix", in that
  // order; stops at the first failure.
  errors::Error Index20260520001UP(const context::Context& ctx);

 private:
  errors::Result<domain::entity::Tenant> findOne(const context::Context& ctx, const mongo::Document& filter);

  std::shared_ptr<mongo::DocumentDBUseCase> db;
};

}  // namespace brimwell::member::repository
