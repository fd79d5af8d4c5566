#include "internal/library/text/utf8.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace brimwell::text {

bool IsUTF8(std::string_view text) {
  // The strict encoder is the validator; the exception stays in here.
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace brimwell::text
