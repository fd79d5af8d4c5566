// PermissionRepository: where permissions are stored and found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/enum/status.hpp"

namespace brimwell::permission::domain::repository {

class PermissionRepository {
 public:
  virtual ~PermissionRepository() = default;

  // Every permission, or those with `status` when given, in ascending name order.
  virtual errors::Result<std::vector<entity::Permission>> GetAll(const context::Context& ctx,
                                                                 const std::optional<enums::Status>& status) = 0;
  // The permission with the hex id `id`; ErrPermissionNotFound when none or
  // when `id` is not an object id.
  virtual errors::Result<entity::Permission> GetByID(const context::Context& ctx, const std::string& id) = 0;
  // The stored permissions among `ids`, in the store's order; ids that are not
  // object ids or have no document are left out.
  virtual errors::Result<std::vector<entity::Permission>> GetByIDs(const context::Context& ctx,
                                                                   const std::vector<std::string>& ids) = 0;
  // The permission named `name`; ErrPermissionNotFound when none.
  virtual errors::Result<entity::Permission> GetByName(const context::Context& ctx, const std::string& name) = 0;
  // The stored permissions whose names are among `names`, in the store's order.
  virtual errors::Result<std::vector<entity::Permission>> GetByNames(const context::Context& ctx,
                                                                     const std::vector<std::string>& names) = 0;
  // Stores `perm` whole, first giving it an id and time stamps where they are
  // zero (in place). ErrPermissionDup when a unique index rejects it.
  virtual errors::Error Insert(const context::Context& ctx, entity::Permission& perm) = 0;
  // Sets the status of the permission with the hex id `id`; ErrPermissionNotFound
  // when none matches or `id` is not an object id.
  virtual errors::Error UpdateStatus(const context::Context& ctx, const std::string& id,
                                     const enums::Status& status) = 0;
  // Writes parent, name, methods, path, status, type and update time of the
  // permission named perm.Name, creating it when missing (its creation time is
  // set only then). A zero UpdateAt is first set to now, in place.
  virtual errors::Error UpsertByName(const context::Context& ctx, entity::Permission& perm) = 0;
  // UpsertByName for every record of `perms`, in one ordered bulk write: the
  // store applies the upserts in order and stops at the first that fails.
  // A record whose ID is not zero gives that "_id" to the document its upsert
  // creates; an existing document keeps its own. Zero UpdateAt values are
  // first set to now, in place (one now for the whole call). The result
  // tells, for each record, whether its upsert created the document (for a
  // record without an id, as far as the store's reply says). An empty list
  // sends nothing.
  virtual errors::Result<std::vector<bool>> UpsertManyByName(const context::Context& ctx,
                                                             std::vector<entity::Permission>& perms) = 0;
  // Sets the parent (an id text, or empty for a root) and the update time of
  // the permission with the hex id `id`; ErrPermissionNotFound when none
  // matches or `id` is not an object id.
  virtual errors::Error SetParent(const context::Context& ctx, const std::string& id, const std::string& parent) = 0;
  // Removes the permissions with the hex ids `ids` (one request; texts that
  // are not object ids are skipped); the number removed.
  virtual errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
};

}  // namespace brimwell::permission::domain::repository
