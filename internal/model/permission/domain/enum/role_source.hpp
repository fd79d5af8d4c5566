// RoleSource: where a user's role assignment comes from: made by hand
// ("manual") or taken over from an LDAP directory, a SCIM client or a ZITADEL
// identity provider.
#pragma once

#include "internal/model/permission/domain/enum/text_enum.hpp"

namespace brimwell::permission::domain::enums {

class RoleSource : public TextEnum<RoleSource> {
 public:
  using TextEnum::TextEnum;
  // True only for "manual", "ldap", "scim" and "zitadel", compared case-sensitively.
  bool IsValid() const {
    return text_ == "manual" || text_ == "ldap" || text_ == "scim" || text_ == "zitadel";
  }
};

inline const RoleSource RoleSourceManual{"manual"};
inline const RoleSource RoleSourceLDAP{"ldap"};
inline const RoleSource RoleSourceSCIM{"scim"};
inline const RoleSource RoleSourceZitadel{"zitadel"};

}  // namespace brimwell::permission::domain::enums
