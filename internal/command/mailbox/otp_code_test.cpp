/*
 * Checks which six-digit runs otpRegex picks out of a mail text, one table row per text. A null
 * expectation means no match; otherwise the first match must equal the given digits.
 */
#include "internal/command/mailbox/otp_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimwell::cmd {
namespace {

TEST(OtpRegexTest, SixASCIIDigitsBetweenWordBoundaries) {
  const struct {
    const char* body;
    const char* want;  // nullptr: no match
  } cases[] = {
      {"Your verification code is 482913.", "482913"},
      {"482913", "482913"},
      {"code:482913\n", "482913"},
      {"(482913)", "482913"},
      {"1234567", nullptr},
      {"12345", nullptr},
      {"a482913", nullptr},
      {"482913_", nullptr},
      {"_482913", nullptr},
      {"482913b", nullptr},
      {"48 29 13", nullptr},
      {"\xC3\xA9" "482913", "482913"},                      // é is not an ASCII word character
      {"\xD9\xA4\xD9\xA8\xD9\xA2\xD9\xA9\xD9\xA1\xD9\xA3", nullptr},  // Arabic-Indic digits
      {"\xEF\xBC\x94\xEF\xBC\x98\xEF\xBC\x92\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x93", nullptr},  // full-width
      {"first 111111 then 222222", "111111"},
      {"1234567 then 654321", "654321"},
  };
  for (const auto& c : cases) {
    std::string code;
    // PartialMatch searches anywhere in the text and stores group 1 in code. In "1234567 then
    // 654321" no word boundary follows the sixth digit of the first number, so the search goes on
    // to 654321.
    const bool matched = RE2::PartialMatch(c.body, otpRegex, &code);
    if (c.want == nullptr) {
      EXPECT_FALSE(matched) << c.body << " gave " << code;
    } else {
      EXPECT_TRUE(matched) << c.body;
      EXPECT_EQ(code, c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace brimwell::cmd
