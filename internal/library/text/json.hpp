// JSON text for output lines and answers to peers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brimwell::text {

// Compact JSON of `value` (nlohmann::json or ordered_json); text that is not
// valid UTF-8 comes out with replacement characters instead of failing.
template <typename Json>
std::string LenientDump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brimwell::text
