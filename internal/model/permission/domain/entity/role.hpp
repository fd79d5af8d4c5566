// Role: one document of the "roles" collection. A role belongs to one tenant
// and its Key is unique within that tenant.
#pragma once

#include <cstdint>
#include <string>

#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/enum/status.hpp"

namespace brimwell::permission::domain::entity {

struct Role {
  objectid::ObjectID ID;        // "_id"; zero until inserted, then left out of the document
  std::string TenantID;         // "tenant_id": the tenant's TenantID text, not its object id
  std::string Key;              // "key"
  std::string DisplayName;      // "display_name"
  std::string CreatorUID;       // "creator_uid"; empty (and left out) for roles the system creates
  enums::Status Status;         // "status"
  bool IsSystem = false;        // "is_system", stored also when false
  int64_t CreateAt = 0;         // "create_at", ms since the Unix epoch (UTC); 0: not set
  int64_t UpdateAt = 0;         // "update_at", ms since the Unix epoch (UTC); 0: not set

  static constexpr const char* kCollection = "roles";
  std::string CollectionName() const { return kCollection; }

  friend bool operator==(const Role&, const Role&) = default;
};

}  // namespace brimwell::permission::domain::entity
