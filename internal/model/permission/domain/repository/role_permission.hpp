// RolePermissionRepository: the links that grant permissions to roles. A link
// that is already stored counts as written: no operation here reports a
// duplicate or a not-found value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"

namespace brimwell::permission::domain::repository {

// Which of one role's links PruneLinks removes: those to permissions outside
// Keep (all of them when Keep is empty), and those whose ids are in Repeated.
struct LinkPrune {
  std::string RoleID;
  std::vector<std::string> Keep;
  std::vector<objectid::ObjectID> Repeated;
};

class RolePermissionRepository {
 public:
  virtual ~RolePermissionRepository() = default;

  // Stores `rps` in order with one ordered insert, first giving each an id and
  // time stamps where zero (in place, one time value for all). The store stops
  // at the first rejected link; a duplicate there still counts as success.
  virtual errors::Error BulkInsert(const context::Context& ctx, std::vector<entity::RolePermission>& rps) = 0;
  // Removes the links of `permissionID` in every tenant; the number removed.
  virtual errors::Result<int64_t> DeleteByPermission(const context::Context& ctx,
                                                     const std::string& permissionID) = 0;
  // Removes, in one delete request with one statement per entry, the tenant's
  // links that `prunes` name (by condition, so a matching link written
  // meanwhile goes too). An empty list sends nothing.
  virtual errors::Error PruneLinks(const context::Context& ctx, const std::string& tenantID,
                                   const std::vector<LinkPrune>& prunes) = 0;
  // Removes every link of the tenant's role `roleID`; removing none succeeds.
  virtual errors::Error DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                                     const std::string& roleID) = 0;
  // Stores `rp`, first giving it an id and time stamps where zero (in place);
  // a link already stored counts as success and stays unchanged.
  virtual errors::Error Insert(const context::Context& ctx, entity::RolePermission& rp) = 0;
  // The links of the tenant's role `roleID`.
  virtual errors::Result<std::vector<entity::RolePermission>> ListByRole(const context::Context& ctx,
                                                                         const std::string& tenantID,
                                                                         const std::string& roleID) = 0;
  // The links of the tenant's roles among `roleIDs`.
  virtual errors::Result<std::vector<entity::RolePermission>> ListByRoles(
      const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& roleIDs) = 0;
  // Every link of the tenant.
  virtual errors::Result<std::vector<entity::RolePermission>> ListByTenant(const context::Context& ctx,
                                                                           const std::string& tenantID) = 0;
  // Replaces the role's links by one fresh link per id of `permissionIDs`, in
  // order: a delete and then an insert, not one transaction.
  // Removes the links with the hex ids `ids` (one request; texts that are
  // not object ids are skipped); the number removed.
  virtual errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual errors::Error SetForRole(const context::Context& ctx, const std::string& tenantID,
                                   const std::string& roleID, const std::vector<std::string>& permissionIDs) = 0;
  // Makes the role's links exactly one per id of `permissionIDs`, never
  // leaving the role without the links it keeps: reads the stored links,
  // inserts the missing ones (one ordered insert), then removes the links to
  // other permissions and any second link to the same permission (one
  // delete). Links already stored keep their ids and times; a role that
  // already has exactly this set costs one read.
  virtual errors::Error SyncForRole(const context::Context& ctx, const std::string& tenantID,
                                    const std::string& roleID, const std::vector<std::string>& permissionIDs) = 0;
};

}  // namespace brimwell::permission::domain::repository
