#include "internal/command/mailbox/otp_code.hpp"

namespace brimwell::cmd {

const re2::RE2& otpRegex = *new re2::RE2(R"(\b(\d{6})\b)");  // shared read-only, never freed

}  // namespace brimwell::cmd
