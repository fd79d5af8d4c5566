// What a successful run hands over, under the names every output form uses.
#pragma once

#include <string_view>
#include <vector>

namespace brimwell::cmd {

struct ResultField {
  std::string_view key;
  std::string_view value;
};

// ADMIN_EMAIL, ADMIN_PASSWORD, ADMIN_UID and, when `tenantID` is not empty,
// ADMIN_TENANT_ID, in that order. The fields refer to the arguments.
inline std::vector<ResultField> resultFields(std::string_view email, std::string_view password, std::string_view uid,
                                             std::string_view tenantID) {
  std::vector<ResultField> fields = {{"ADMIN_EMAIL", email}, {"ADMIN_PASSWORD", password}, {"ADMIN_UID", uid}};
  if (!tenantID.empty()) fields.push_back({"ADMIN_TENANT_ID", tenantID});
  return fields;
}

}  // namespace brimwell::cmd
