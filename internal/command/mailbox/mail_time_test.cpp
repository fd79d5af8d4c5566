/*
 * Compares parseMailTime with a table of stamps and the nanoseconds they stand for, or nothing
 * where the text must be refused. Most of the accepted stamps are variations on one instant, so
 * each shows what a fraction or an offset alone changes.
 */
#include "internal/command/mailbox/mail_time.hpp"

#include <gtest/gtest.h>

namespace brimwell::cmd {
namespace {

TEST(MailTimeTest, ReadsTheCatchersTimeStamps) {
  constexpr int64_t kSecond = 1000000000;
  // 20807 days of 86400 seconds plus 20368 seconds for 05:39:28 make 1797745168. The row with
  // -05:30 reaches the same instant from 00:09:28, as a negative offset is added back.
  constexpr int64_t kBase = 1797745168 * kSecond;  // 2026-12-20T05:39:28Z
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-12-20T05:39:28Z", kBase},
      {"2026-12-20T05:39:28.472993414Z", kBase + 472993414},
      {"2026-12-20T05:39:28.47Z", kBase + 470000000},                       // Go drops trailing zeros
      {"2026-12-20T05:39:28.4729934149Z", kBase + 472993414},               // beyond nanoseconds
      {"2026-12-20T06:39:28.911+01:00", kBase + 911000000},                 // a server in another zone
      {"2026-12-20T00:09:28-05:30", kBase},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -kSecond},
      {"2024-02-29T00:00:00Z", 1709164800 * kSecond},
      {"", std::nullopt},
      {"2026-12-20 05:39:28Z", std::nullopt},
      {"2026-12-20T05:39:28", std::nullopt},                                 // no zone
      {"2026-12-20T05:39:28.Z", std::nullopt},
      {"2026-13-20T05:39:28Z", std::nullopt},
      {"2026-12-20T05:39:28Zjunk", std::nullopt},
      {"2026-12-20T05:39:28+0100", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},                               // past what 64 bits of ns hold
  };
  for (const auto& c : cases) EXPECT_EQ(parseMailTime(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brimwell::cmd
