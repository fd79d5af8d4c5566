/*
 * Checks text for valid UTF-8 and renders an admin account as one line of JSON.
 */
#include "cmd/brimwell/json_output.hpp"

#include <nlohmann/json.hpp>

#include "internal/library/text/json.hpp"

namespace brimwell::cmd {

bool isUTF8(std::string_view text) {
  // The strict encoder is the validator; the exception stays in here.
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string jsonLine(std::string_view email, std::string_view password, std::string_view uid,
                     std::string_view tenantID) {
  // Keeps the keys in the order they are set; a plain json object would sort ADMIN_TENANT_ID
  // before ADMIN_UID.
  nlohmann::ordered_json out;
  out["ADMIN_EMAIL"] = email;
  out["ADMIN_PASSWORD"] = password;
  out["ADMIN_UID"] = uid;
  // Without a tenant ID the key is left out, not written as an empty string.
  if (!tenantID.empty()) out["ADMIN_TENANT_ID"] = tenantID;
  return text::LenientDump(out) + "\n";
}

}  // namespace brimwell::cmd
