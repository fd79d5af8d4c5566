// Tenant: one document of the "tenants" collection.
#pragma once

#include <cstdint>
#include <string>

#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/domain/enum/tenant_status.hpp"

namespace brimwell::member::domain::entity {

struct Tenant {
  objectid::ObjectID ID;         // "_id"; zero until inserted, then left out of the document
  std::string TenantID;          // "tenant_id": what permission records name as their tenant
  std::string Slug;              // "slug"
  std::string Name;              // "name"
  std::string UIDPrefix;         // "uid_prefix"
  enums::TenantStatus Status;    // "status"
  std::string OrgID;             // "org_id"; left out of the document when empty
  int64_t CreateAt = 0;          // "create_at", ms since the Unix epoch (UTC); 0: not set
  int64_t UpdateAt = 0;          // "update_at", ms since the Unix epoch (UTC); 0: not set

  static constexpr const char* kCollection = "tenants";
  std::string CollectionName() const { return kCollection; }

  friend bool operator==(const Tenant&, const Tenant&) = default;
};

}  // namespace brimwell::member::domain::entity
