// userRoleRepository: UserRoleRepository on the "user_roles" collection.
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
#include "internal/model/permission/domain/repository/user_role.hpp"

namespace brimwell::permission::repository {

// Conf starts as null and the factory passes it on as it is, so the caller has to set it.
struct UserRoleRepositoryParam {
  const mongo::Conf* Conf = nullptr;  // read only while the handle is opened
};

// Opens a store handle on "user_roles"; when that fails the process ends
// with the store's message on standard error and exit status 2. Creates no
// index.
std::shared_ptr<domain::repository::UserRoleRepository> NewUserRoleRepository(UserRoleRepositoryParam param);

// Its only state is the store handle, and each call reads or writes the collection afresh. The
// index method is not marked override like the others, and NewUserRoleRepository returns the base
// type, so code that builds the indexes works with this class directly.
class userRoleRepository final : public domain::repository::UserRoleRepository {
 public:
  // db must not be null, since the methods use it without a check. In the initialiser the inner db
  // is the parameter, which hides the member.
  explicit userRoleRepository(std::shared_ptr<mongo::DocumentDBUseCase> db) : db(std::move(db)) {}

  // Returns no error when the store reports a duplicate; callers that need to know of one use
  // InsertMany.
  errors::Error BulkInsert(const context::Context& ctx, std::vector<domain::entity::UserRole>& urs) override;
  errors::Error InsertMany(const context::Context& ctx, std::vector<domain::entity::UserRole>& urs) override;
  // Removes one assignment whatever its source, and returns ErrUserRoleNotFound when there is
  // none.
  errors::Error Delete(const context::Context& ctx, const std::string& tenantID, const std::string& uid,
                       const std::string& roleID) override;
  errors::Result<int64_t> DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                                       const std::string& roleID) override;
  errors::Error Insert(const context::Context& ctx, domain::entity::UserRole& ur) override;
  // The list methods ask for no sort, so callers must not rely on the order of the records.
  errors::Result<std::vector<domain::entity::UserRole>> ListByRole(const context::Context& ctx,
                                                                   const std::string& tenantID,
                                                                   const std::string& roleID) override;
  errors::Result<std::vector<domain::entity::UserRole>> ListByRoles(const context::Context& ctx,
                                                                     const std::string& tenantID,
                                                                     const std::vector<std::string>& roleIDs) override;
  // Removes every stored pairing of a listed role with a listed user: roles {r1, r2} and users
  // {u1, u2} cover up to four assignments. The result is the number removed.
  errors::Result<int64_t> DeleteForUsers(const context::Context& ctx, const std::string& tenantID,
                                         const std::vector<std::string>& roleIDs,
                                         const std::vector<std::string>& uids) override;
  // Takes record ids, not role or user ids, and no tenant.
  errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override;
  errors::Result<std::vector<domain::entity::UserRole>> ListByUser(const context::Context& ctx,
                                                                   const std::string& tenantID,
                                                                   const std::string& uid) override;
  // Source is part of what is replaced: a manual assignment survives a call made for another
  // source.
  errors::Error ReplaceForSource(const context::Context& ctx, const std::string& tenantID, const std::string& uid,
                                 const domain::enums::RoleSource& source,
                                 const std::vector<std::string>& roleIDs) override;

  // Ascending compound indexes ("tenant_id", "uid", "role_id") unique,
  // ("tenant_id", "role_id") and ("tenant_id", "uid", "source"), in that
  // order; stops at the first failure.
  errors::Error Index20260521001UP(const context::Context& ctx);

 private:
  std::shared_ptr<mongo::DocumentDBUseCase> db;
};

}  // namespace brimwell::permission::repository
