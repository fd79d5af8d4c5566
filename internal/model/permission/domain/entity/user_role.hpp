// UserRole: one document of the "user_roles" collection; it grants one role
// to one user of a tenant.
#pragma once

#include <cstdint>
#include <string>

#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/enum/role_source.hpp"

namespace brimwell::permission::domain::entity {

struct UserRole {
  objectid::ObjectID ID;        // "_id"; zero until inserted, then left out of the document
  std::string TenantID;         // "tenant_id"
  std::string UID;              // "uid": the user's uid as the service issued it
  std::string RoleID;           // "role_id": the role's 24-digit hex id
  enums::RoleSource Source;     // "source"; the inserts store "manual" when empty
  int64_t CreateAt = 0;         // "create_at", ms since the Unix epoch (UTC); 0: not set
  int64_t UpdateAt = 0;         // "update_at", ms since the Unix epoch (UTC); 0: not set

  static constexpr const char* kCollection = "user_roles";
  std::string CollectionName() const { return kCollection; }

  friend bool operator==(const UserRole&, const UserRole&) = default;
};

}  // namespace brimwell::permission::domain::entity
