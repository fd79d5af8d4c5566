// The run's result as dotenv lines, KEY=VALUE, the form in which CI systems
// take variables from a file (GitLab's dotenv report, GitHub's $GITHUB_ENV).
// Such readers take a value as the rest of its line, unquoted, and trim
// blanks from both of its ends.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// Why `value` cannot be read back exactly from a dotenv line, or the empty
// error: it holds a control character (a line break, a tab, any of U+0000
// to U+001F, U+007F to U+009F), begins or ends with a blank, or is not UTF-8.
// The message says which, never quoting the value.
errors::Error checkDotenvValue(std::string_view value);

// The lines "KEY=VALUE\n" for the result fields (see resultFields), values
// unquoted. Fails, naming the key, when a value does not pass
// checkDotenvValue; nothing of the other values is then given out.
errors::Result<std::string> dotenvLines(std::string_view email, std::string_view password, std::string_view uid,
                                        std::string_view tenantID);

}  // namespace brimwell::cmd
