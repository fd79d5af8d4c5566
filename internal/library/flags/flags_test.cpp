#include "internal/library/flags/flags.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brimwell::flags {
namespace {

TEST(ParseIntTest, FollowsTheBasePrefixSyntax) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case ok[] = {
      {"0", 0},        {"27017", 27017}, {"+5", 5},         {"-5", -5},        {"0x1f", 31},
      {"0X1F", 31},    {"-0x10", -16},   {"0o17", 15},      {"0O17", 15},      {"017", 15},
      {"0b101", 5},    {"0B101", 5},     {"1_000", 1000},   {"0x_1f", 31},     {"0_7", 7},
      {"-1_0", -10},   {"00", 0},        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ok) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  struct Bad {
    const char* in;
    const char* why;
  };
  const Bad bad[] = {
      {"", "parse error"},      {"-", "parse error"},     {"+", "parse error"},    {"abc", "parse error"},
      {"12abc", "parse error"}, {" 5", "parse error"},    {"5 ", "parse error"},   {"08", "parse error"},
      {"0x", "parse error"},    {"0b", "parse error"},    {"0b2", "parse error"},  {"0o8", "parse error"},
      {"1.5", "parse error"},   {"_1", "parse error"},    {"1_", "parse error"},   {"1__0", "parse error"},
      {"0x_", "parse error"},   {"--1", "parse error"},   {"0xg", "parse error"},
      {"9223372036854775808", "value out of range"},  {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"}, {"0x10000000000000000", "value out of range"},
  };
  for (const auto& c : bad) {
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.why) << c.in;
  }
}

TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* x : {"", "yes", "no", "tRUE", "2", " true"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

}  // namespace
}  // namespace brimwell::flags
