// Whether text from outside is UTF-8.
#pragma once

#include <string_view>

namespace brimwell::text {

// True when `text` is valid UTF-8, so that a JSON string can carry it exactly.
bool IsUTF8(std::string_view text);

}  // namespace brimwell::text
