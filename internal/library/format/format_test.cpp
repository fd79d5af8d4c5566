/*
 * Checks the formatting functions mostly through tables of input and expected text, covering
 * correct calls as well as the markers left by wrong ones. Later tests pin down error wrapping,
 * which characters are escaped, where long text is cut, and duration text up to the extremes of
 * int64_t.
 */
#include "internal/library/format/format.hpp"

#include <gtest/gtest.h>

namespace brimwell::format {
namespace {

using std::chrono::nanoseconds;

// The %.1f rows depend on binary values: 1.25 is an exact tie and rounds to the even 1.2, while
// 0.05 is stored slightly above itself and rounds up to 0.1.
TEST(Sprintf, Verbs) {
  errors::Error err = errors::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("tenant_id=%s", "abc"), "tenant_id=abc"},
      {Sprintf("code=%d message=%s", int64_t{-42}, ""), "code=-42 message="},
      {Sprintf("%v|%v|%v|%v", "t", 3, err, true), "t|3|boom|true"},
      {Sprintf("%q", "a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")"},
      {Sprintf("%q", "\xff中"), "\"\\xff中\""},
      {Sprintf("%.1fMi", 1.25), "1.2Mi"},
      {Sprintf("%.1f", 0.05), "0.1"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", nanoseconds(5500000000)), "5.5s"},
      {Sprintf("%d", "x"), "%!d(x)"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA 2)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Values are appended without being scanned again, so percent signs inside them stay literal.
TEST(Sprintf, ArgumentsAreNeverTakenAsFormat) {
  EXPECT_EQ(Sprintf("[x] %s\n", "%d %s %%"), "[x] %d %s %%\n");
}

TEST(Errorf, WrapsTheWVerbValue) {
  errors::Error cause = errors::New("inner");
  errors::Error err = Errorf("outer %s: %w", "x", cause);
  EXPECT_EQ(err.Message(), "outer x: inner");
  EXPECT_TRUE(err.Unwrap() == cause);
  // Only %w records a cause; %v writes the same message but leaves nothing to unwrap.
  EXPECT_FALSE(Errorf("plain %v", cause).Unwrap());
}

TEST(EscapeControls, EscapesWhatATerminalWouldActOn) {
  struct Case {
    // The input is a std::string because one row holds a NUL byte, which needs an explicit length
    // to survive.
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"ok\r\n[brimwell] fake", "ok\\r\\n[brimwell] fake"},
      {std::string("\x1b]0;title\x07\x00x", 12), "\\x1b]0;title\\a\\x00x"},
      {"\x7f\xc2\x9b\xe2\x80\xa8", "\\x7f\\u009b\\u2028"},
      {"\xff\xfe", "\\xff\\xfe"},
      // Bidirectional-text controls: each range's ends, and the neighbours that stay.
      {"uid\u202egpj.exe", "uid\\u202egpj.exe"},
      {"\u061c\u200e\u200f\u202a\u2066\u2069", "\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069"},
      {"\u200d\u202f\u2065\u206a", "\u200d\u202f\u2065\u206a"},
      // Quotes and backslashes are kept, so that a JSON body reads as it came.
      {R"({"message":"a\"b"})", R"({"message":"a\"b"})"},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(Printable, CutsLongTextAtACharacterAndNamesItsLength) {
  EXPECT_EQ(Printable("short"), "short");
  // Exactly 512 bytes still fit the default limit, so no suffix is added.
  EXPECT_EQ(Printable(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(Printable(std::string(10485919, 'x')), std::string(512, 'x') + "… (10485919 bytes)");
  // Neither an escape nor a multi-byte character is split.
  EXPECT_EQ(Printable("abc\n", 4), "abc… (4 bytes)");
  // The character 中 takes three bytes and only two are left after ab, so it is dropped whole.
  EXPECT_EQ(Printable("ab中", 4), "ab… (5 bytes)");
  // The first escape fills four of the five bytes; the second needs four more and is left out.
  EXPECT_EQ(Printable("\x01\x02", 5), "\\x01… (2 bytes)");
}

// The INT64_MIN row guards the negation of a value with no positive counterpart, and the
// 1h2m3.000000001s row the zeros inside a fraction.
TEST(Duration, Text) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-5'000'000'000, "-5s"},
      {5'500'000'000, "5.5s"},
      {300'000'000, "300ms"},
      {1'500, "1.5µs"},
      {7, "7ns"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace brimwell::format
