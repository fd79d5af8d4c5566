// The export lines a successful run ends with, written for a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::cmd {

// `value` as one POSIX shell word that evaluates to exactly `value`: as it is
// when it is empty or made only of ASCII letters, digits and _ - . / : @ % + = ,
// otherwise in single quotes, each ' inside written as '\''.
std::string shellQuote(std::string_view value);

// The export lines for ADMIN_EMAIL, ADMIN_PASSWORD, ADMIN_UID and, when
// `tenantID` is not empty, ADMIN_TENANT_ID, in that order.
std::string exportLines(std::string_view email, std::string_view password, std::string_view uid,
                        std::string_view tenantID);

}  // namespace brimwell::cmd
