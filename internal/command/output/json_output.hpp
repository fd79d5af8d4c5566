// The run's result as one JSON object, for jq or a script that parses it.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::cmd {

// One compact JSON object ended by a newline, with the keys "ADMIN_EMAIL",
// "ADMIN_PASSWORD", "ADMIN_UID" and, when `tenantID` is not empty,
// "ADMIN_TENANT_ID", in the order of the export lines. Bytes that are not
// UTF-8 are written as U+FFFD; callers check the values they can (text::IsUTF8)
// before the run begins.
std::string jsonLine(std::string_view email, std::string_view password, std::string_view uid,
                     std::string_view tenantID);

}  // namespace brimwell::cmd
