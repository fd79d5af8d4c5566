// The pattern of the one-time code in a mail's text.
#pragma once

#include <re2/re2.h>

namespace brimwell::cmd {

// \b(\d{6})\b with ASCII word boundaries and digits: six digits standing
// alone. Built once at process start; group 1 is the code.
extern const re2::RE2& otpRegex;

}  // namespace brimwell::cmd
