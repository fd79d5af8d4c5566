// TenantStatus: a tenant's status, carried as text. Its values belong to the
// service that owns the tenants, so this type has no IsValid.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brimwell::member::domain::enums {

class TenantStatus {
 public:
  TenantStatus() = default;
  explicit TenantStatus(std::string text) : text_(std::move(text)) {}
  explicit TenantStatus(std::string_view text) : text_(text) {}
  explicit TenantStatus(const char* text) : text_(text) {}

  // The text, unchanged.
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const TenantStatus&, const TenantStatus&) = default;

 private:
  std::string text_;
};

}  // namespace brimwell::member::domain::enums
