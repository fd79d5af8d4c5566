// RolePermission: one document of the "role_permissions" collection; it
// grants one permission to one role.
#pragma once

#include <cstdint>
#include <string>

#include "internal/library/objectid/objectid.hpp"

namespace brimwell::permission::domain::entity {

struct RolePermission {
  objectid::ObjectID ID;        // "_id"; zero until inserted, then left out of the document
  std::string TenantID;         // "tenant_id": the role's tenant
  std::string RoleID;           // "role_id": the role's 24-digit hex id
  std::string PermissionID;     // "permission_id": the permission's 24-digit hex id
  int64_t CreateAt = 0;         // "create_at", ms since the Unix epoch (UTC); 0: not set
  int64_t UpdateAt = 0;         // "update_at", ms since the Unix epoch (UTC); 0: not set

  static constexpr const char* kCollection = "role_permissions";
  std::string CollectionName() const { return kCollection; }

  friend bool operator==(const RolePermission&, const RolePermission&) = default;
};

}  // namespace brimwell::permission::domain::entity
