// PermissionType: the kind of user a permission is for.
#pragma once

#include "internal/model/permission/domain/enum/text_enum.hpp"

namespace brimwell::permission::domain::enums {

class PermissionType : public TextEnum<PermissionType> {
 public:
  using TextEnum::TextEnum;
  // True only for "backend_user" and "frontend_user", compared case-sensitively.
  bool IsValid() const { return text_ == "backend_user" || text_ == "frontend_user"; }
};

inline const PermissionType PermissionTypeBackendUser{"backend_user"};
inline const PermissionType PermissionTypeFrontendUser{"frontend_user"};

}  // namespace brimwell::permission::domain::enums
