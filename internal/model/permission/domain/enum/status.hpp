// Status: whether a permission or a role is in force, "open" or "close".
#pragma once

#include "internal/model/permission/domain/enum/text_enum.hpp"

namespace brimwell::permission::domain::enums {

class Status : public TextEnum<Status> {
 public:
  using TextEnum::TextEnum;
  // True only for "open" and "close", compared case-sensitively.
  bool IsValid() const { return text_ == "open" || text_ == "close"; }
};

inline const Status StatusOpen{"open"};
inline const Status StatusClose{"close"};

}  // namespace brimwell::permission::domain::enums
