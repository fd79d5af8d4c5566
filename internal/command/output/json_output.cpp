/*
 * Turns the fields of resultFields into one JSON object on a line of its own.
 */
#include "internal/command/output/json_output.hpp"

#include <nlohmann/json.hpp>

#include "internal/command/output/result_fields.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {

std::string jsonLine(std::string_view email, std::string_view password, std::string_view uid,
                     std::string_view tenantID) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
  // ADMIN_TENANT_ID before ADMIN_UID.
  nlohmann::ordered_json out;
  for (const ResultField& field : resultFields(email, password, uid, tenantID)) {
    out[std::string(field.key)] = field.value;
  }
  return text::LenientDump(out) + "\n";
}

}  // namespace brimwell::cmd
