// TextEnum: the shape shared by the permission domain's enumerations. Each is
// a text stored as itself; String() returns it unchanged, also when it is not
// one of the type's listed values (IsValid, declared by each type, tells).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brimwell::permission::domain::enums {

template <typename Self>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string text) : text_(std::move(text)) {}
  explicit TextEnum(std::string_view text) : text_(text) {}
  explicit TextEnum(const char* text) : text_(text) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Self& a, const Self& b) { return a.text_ == b.text_; }

 protected:
  std::string text_;
};

}  // namespace brimwell::permission::domain::enums
