// Limits the permission domain declares. This tool carries them for the
// service that owns the data; nothing here checks them.
#pragma once

#include <cstdint>

namespace brimwell::permission::domain {

inline constexpr int64_t RoleKeyMinLength = 2;       // shortest role key
inline constexpr int64_t RoleKeyMaxLength = 64;      // longest role key
inline constexpr int64_t RoleDisplayNameMax = 128;   // longest role display name
inline constexpr int64_t PermissionNameMax = 128;    // longest permission name
inline constexpr int64_t HTTPPathMaxLength = 256;    // longest permission path pattern
inline constexpr int64_t HTTPMethodsMaxLen = 64;     // longest permission method list
inline constexpr int64_t ExternalKeyMaxLen = 256;    // longest external key
inline constexpr int64_t RoleMappingPageSize = 50;   // page size of role-mapping listings

}  // namespace brimwell::permission::domain
