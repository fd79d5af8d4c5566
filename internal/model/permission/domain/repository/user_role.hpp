// UserRoleRepository: the assignments of roles to users. A user holds a role
// at most once per tenant, whatever the assignment's source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/domain/enum/role_source.hpp"

namespace brimwell::permission::domain::repository {

class UserRoleRepository {
 public:
  virtual ~UserRoleRepository() = default;

  // Stores `urs` in order with one ordered insert, first filling each in
  // place as Insert does (one time value for all). The store stops at the
  // first rejected assignment; a duplicate there still counts as success.
  virtual errors::Error BulkInsert(const context::Context& ctx, std::vector<entity::UserRole>& urs) = 0;
  // BulkInsert, except that a rejected duplicate is reported as
  // ErrUserRoleDuplicate: the assignments after it were not stored.
  virtual errors::Error InsertMany(const context::Context& ctx, std::vector<entity::UserRole>& urs) = 0;
  // Removes the assignment of `roleID` to `uid`, whatever its source;
  // ErrUserRoleNotFound when there was none.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& tenantID, const std::string& uid,
                               const std::string& roleID) = 0;
  // Removes every assignment of the tenant's role `roleID`; the number removed.
  virtual errors::Result<int64_t> DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                                               const std::string& roleID) = 0;
  // Stores `ur`, first giving it an id, the source "manual" and time stamps
  // where they are empty (in place). ErrUserRoleDuplicate when the user holds
  // the role already.
  virtual errors::Error Insert(const context::Context& ctx, entity::UserRole& ur) = 0;
  // The assignments of the tenant's role `roleID`.
  virtual errors::Result<std::vector<entity::UserRole>> ListByRole(const context::Context& ctx,
                                                                   const std::string& tenantID,
                                                                   const std::string& roleID) = 0;
  // The assignments of the tenant's roles among `roleIDs` (one request; none
  // when the list is empty).
  virtual errors::Result<std::vector<entity::UserRole>> ListByRoles(const context::Context& ctx,
                                                                    const std::string& tenantID,
                                                                    const std::vector<std::string>& roleIDs) = 0;
  // Removes, with one request, the assignments in the tenant of any of the
  // roles `roleIDs` to any of the users `uids`, whatever their source; the
  // number removed. Nothing is sent when either list is empty.
  virtual errors::Result<int64_t> DeleteForUsers(const context::Context& ctx, const std::string& tenantID,
                                                 const std::vector<std::string>& roleIDs,
                                                 const std::vector<std::string>& uids) = 0;
  // Removes the assignments with the hex ids `ids` (one request; texts that
  // are not object ids are skipped); the number removed.
  virtual errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
  // The assignments of `uid` in the tenant, whatever their source.
  virtual errors::Result<std::vector<entity::UserRole>> ListByUser(const context::Context& ctx,
                                                                   const std::string& tenantID,
                                                                   const std::string& uid) = 0;
  // Replaces the user's assignments from `source` by one fresh assignment per
  // id of `roleIDs`: a delete and then an insert, not one transaction.
  // Assignments from other sources stay.
  virtual errors::Error ReplaceForSource(const context::Context& ctx, const std::string& tenantID,
                                         const std::string& uid, const enums::RoleSource& source,
                                         const std::vector<std::string>& roleIDs) = 0;
};

}  // namespace brimwell::permission::domain::repository
