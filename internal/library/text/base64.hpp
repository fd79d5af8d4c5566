// Base64 (RFC 4648, with padding), for HTTP basic authentication and for
// mail bodies.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::text {

// `text` in base64, without line breaks.
std::string EncodeBase64(std::string_view text);

// Base64 as mail writes it: characters outside the alphabet (line breaks)
// are skipped; decoding stops at the first malformed group, keeping what was
// decoded before it.
std::string DecodeBase64(std::string_view text);

}  // namespace brimwell::text
