// Percent-encoding through libcurl.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::curl {

// `text` with every byte outside the unreserved set (letters, digits, "-",
// ".", "_", "~") written as "%" and two upper-case hex digits.
std::string Escape(std::string_view text);

// `text` with every "%" and two hex digits replaced by the byte they name;
// any other byte, a "%" without two hex digits after it too, stays.
std::string Unescape(std::string_view text);

}  // namespace brimwell::curl
