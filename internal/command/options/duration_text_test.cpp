/*
 * Checks parseDuration through two tables, one of accepted texts with their exact nanosecond
 * counts and one of refused texts with their full error messages. The rows sit on the edges of the
 * signed 64-bit range as well as on ordinary values.
 */
#include "internal/command/options/duration_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brimwell::cmd {
namespace {

using std::chrono::nanoseconds;

// The last two rows are the largest and smallest representable counts; the negative one has a
// magnitude one greater. "1.9ns" gives 1 because the fraction is cut off, not rounded.
TEST(ParseDurationTest, UnitsFractionsSignsAndSums) {
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"60s", std::chrono::seconds(60)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"2h45m10.5s", std::chrono::milliseconds((2 * 3600 + 45 * 60 + 10) * 1000 + 500)},
      {"300ms", std::chrono::milliseconds(300)},
      {".5s", std::chrono::milliseconds(500)},
      {"1.s", std::chrono::seconds(1)},
      {"+5s", std::chrono::seconds(5)},
      {"-1m", std::chrono::seconds(-60)},
      {"1ns", nanoseconds(1)},
      {"1.9ns", nanoseconds(1)},
      {"7us", std::chrono::microseconds(7)},
      {"7\xc2\xb5s", std::chrono::microseconds(7)},
      {"7\xce\xbcs", std::chrono::microseconds(7)},
      {"1m1m", std::chrono::minutes(2)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The range rows fail at different steps: 3000000h is too large as a single product, while
// 2562047h fits alone and goes over only when 48m is added. In "5 s" the blank counts as part of
// the unit name.
TEST(ParseDurationTest, RefusesWhatIsNoDuration) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"60", "missing unit in duration \"60\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"5sec", "unknown unit \"sec\" in duration \"5sec\""},
      {"3d", "unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\": out of range"},
      {"3000000h", "invalid duration \"3000000h\": out of range"},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\": out of range"},
      {"2562047h48m", "invalid duration \"2562047h48m\": out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // Stops the test here on an unexpected success, before error() is read from a result that has
    // none.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace brimwell::cmd
