// Permission: one document of the "permissions" collection. Permissions form
// a forest: Parent holds the parent's id text, empty for a root. A leaf binds
// an API route (both HTTPPath and HTTPMethods set); any other permission is a
// category that groups its children.
#pragma once

#include <cstdint>
#include <string>

#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/enum/permission_type.hpp"
#include "internal/model/permission/domain/enum/status.hpp"

namespace brimwell::permission::domain::entity {

struct Permission {
  objectid::ObjectID ID;        // "_id"; zero until inserted, then left out of the document
  std::string Parent;           // "parent": the parent's 24-digit hex id; left out when empty
  std::string Name;             // "name": dotted name, unique
  std::string HTTPMethods;      // "http_methods"; left out when empty
  std::string HTTPPath;         // "http_path"; left out when empty
  enums::Status Status;         // "status"
  enums::PermissionType Type;   // "type"
  int64_t CreateAt = 0;         // "create_at", ms since the Unix epoch (UTC); 0: not set
  int64_t UpdateAt = 0;         // "update_at", ms since the Unix epoch (UTC); 0: not set

  static constexpr const char* kCollection = "permissions";
  std::string CollectionName() const { return kCollection; }

  // True when both HTTPPath and HTTPMethods are set.
  bool IsLeaf() const { return !HTTPPath.empty() && !HTTPMethods.empty(); }

  friend bool operator==(const Permission&, const Permission&) = default;
};

// IsLeaf for a permission that may be absent: false for null.
inline bool IsLeaf(const Permission* p) { return p != nullptr && p->IsLeaf(); }

}  // namespace brimwell::permission::domain::entity
