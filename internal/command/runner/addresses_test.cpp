#include "internal/command/runner/addresses.hpp"

#include <gtest/gtest.h>

namespace brimwell::cmd {
namespace {

TEST(ExpandAddressesTest, NumbersThePatternOrPutsTheNumberBeforeTheAt) {
  using List = std::vector<std::string>;
  const struct {
    const char* pattern;
    int64_t count;
    List want;
  } cases[] = {
      {"k6-admin@example.test", 1, {"k6-admin@example.test"}},
      {"k6+{n}@example.test", 1, {"k6+1@example.test"}},
      {"k6+{n}@example.test", 3, {"k6+1@example.test", "k6+2@example.test", "k6+3@example.test"}},
      {"k6-admin@example.test", 2, {"k6-admin+1@example.test", "k6-admin+2@example.test"}},
      {"\"a@b\"@example.test", 2, {"\"a@b\"+1@example.test", "\"a@b\"+2@example.test"}},
      {"no-at-sign", 2, {"no-at-sign+1", "no-at-sign+2"}},
      {"{n}.{n}@x{n}.test", 2, {"1.1@x1.test", "2.2@x2.test"}},
      {"k6+{n@example.test", 2, {"k6+{n+1@example.test", "k6+{n+2@example.test"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandAddresses(c.pattern, c.count), c.want) << c.pattern << " x" << c.count;
  }
}

TEST(ExpandAddressesTest, FromANumberOnTheBarePatternIsAlwaysNumbered) {
  using List = std::vector<std::string>;
  EXPECT_EQ(expandAddressesFrom("k6+{n}@example.test", 20, 2), (List{"k6+20@example.test", "k6+21@example.test"}));
  EXPECT_EQ(expandAddressesFrom("k6-admin@example.test", 2, 1), (List{"k6-admin+2@example.test"}));
  EXPECT_EQ(expandAddressesFrom("k6-admin@example.test", 1, 0), (List{}));
}

TEST(ExpandAddressesTest, ManyAreDistinctAndInOrder) {
  const auto got = expandAddresses("k6+{n}@example.test", 10000);
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got[9], "k6+10@example.test");
  EXPECT_EQ(got.back(), "k6+10000@example.test");
}

}  // namespace
}  // namespace brimwell::cmd
