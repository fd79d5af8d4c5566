// TenantRepository: where tenants are stored and found.
#pragma once

#include <string>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/member/domain/entity/tenant.hpp"

namespace brimwell::member::domain::repository {

class TenantRepository {
 public:
  virtual ~TenantRepository() = default;

  // The tenant whose slug equals `slug` exactly; ErrTenantNotFound when none.
  virtual errors::Result<entity::Tenant> GetBySlug(const context::Context& ctx, const std::string& slug) = 0;
  // The tenant whose "tenant_id" equals `tenantID`; ErrTenantNotFound when none.
  virtual errors::Result<entity::Tenant> GetByTenantID(const context::Context& ctx,
                                                       const std::string& tenantID) = 0;
  // The tenant whose "uid_prefix" equals `uidPrefix`; ErrTenantNotFound when none.
  virtual errors::Result<entity::Tenant> GetByUIDPrefix(const context::Context& ctx,
                                                        const std::string& uidPrefix) = 0;
  // Stores `tenant`, first giving it an id and time stamps where they are
  // zero (in place, even when the store then refuses it). ErrDuplicateTenant
  // when a unique index rejects it.
  virtual errors::Error Insert(const context::Context& ctx, entity::Tenant& tenant) = 0;
};

}  // namespace brimwell::member::domain::repository
