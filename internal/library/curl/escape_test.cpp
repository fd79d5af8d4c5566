#include "internal/library/curl/escape.hpp"

#include <gtest/gtest.h>

namespace brimwell::curl {
namespace {

TEST(EscapeTest, EncodesAllButUnreserved) {
  EXPECT_EQ(Escape("k6+admin@example.test"), "k6%2Badmin%40example.test");
  EXPECT_EQ(Escape("a&b=c d/~_-."), "a%26b%3Dc%20d%2F~_-.");
  EXPECT_EQ(Escape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(Escape(std::string_view("a\0b", 3)), "a%00b");
  EXPECT_EQ(Escape(""), "");
}

TEST(UnescapeTest, DecodesEscapesAndKeepsTheRest) {
  EXPECT_EQ(Unescape("ad%40min%3a"), "ad@min:");
  EXPECT_EQ(Unescape("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(Unescape("100%"), "100%");
  EXPECT_EQ(Unescape("%zz+"), "%zz+");
  EXPECT_EQ(Unescape(""), "");
}

}  // namespace
}  // namespace brimwell::curl
