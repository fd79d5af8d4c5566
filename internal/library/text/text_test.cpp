#include "internal/library/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/library/text/base64.hpp"
#include "internal/library/text/mask.hpp"
#include "internal/library/text/utf8.hpp"

namespace brimwell::text {
namespace {

// "您好，您的 Varden 驗證碼是 482913。請在十分鐘內輸入。" in base64, broken into lines as mailers do.
constexpr char kZhBase64[] =
    "5oKo5aW977yM5oKo55qEIFZhcmRlbiDpqZforYnnorzmmK8gNDgyOTEz44CC6KuL5Zyo5Y2B5YiG\r\n6ZCY5YWn6Ly45YWl44CC";

TEST(DecodeBase64Test, DecodesMailLines) {
  const struct {
    std::string in, want;
  } cases[] = {
      {kZhBase64, "您好，您的 Varden 驗證碼是 482913。請在十分鐘內輸入。"},
      {"WW91ciBjb2RlIGlzIDQ4MjkxMy4=", "Your code is 482913."},
      {"WW91ciBj\r\nb2RlIGlz\nIDQ4MjkxMy4=\r\n", "Your code is 482913."},
      {"WW91ciBj b2Rl*IGlz", "Your code is"},  // outside the alphabet: skipped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
  // More than one chunk of the decoder.
  const std::string big(200000, 'A');
  EXPECT_EQ(DecodeBase64(big), std::string(150000, '\0'));
}

TEST(Base64Test, EncodesWhatDecodes) {
  const std::vector<std::string> plains = {"", "a", "ab", "abc", "user:p@ss:word", std::string("\0\xff", 2)};
  for (const std::string& plain : plains) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(plain)), plain);
  }
  EXPECT_EQ(EncodeBase64("user:secret"), "dXNlcjpzZWNyZXQ=");
}

TEST(IsUTF8Test, AcceptsOnlyWellFormedText) {
  for (const char* ok : {"", "ascii", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x94\x91"}) EXPECT_TRUE(IsUTF8(ok)) << ok;
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\x80z"}) EXPECT_FALSE(IsUTF8(bad)) << bad;
}

TEST(ScanDecimalTest, CountsTheLeadingDigitsAndHoldsTheValueAtTheLimit) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* in;
    uint64_t max;
    size_t digits;
    uint64_t value;
  } cases[] = {
      {"", kAll, 0, 0},
      {"x12", kAll, 0, 0},
      {"0", kAll, 1, 0},
      {"120s", kAll, 3, 120},
      {"18446744073709551615", kAll, 20, kAll},
      {"18446744073709551616", kAll, 20, kAll},
      {"99999999999999999999999", kAll, 23, kAll},
      {"4294967296", 4294967296, 10, 4294967296},
      {"4294967297", 4294967296, 10, 4294967296},
      {"0000000000000000000000042", 100, 25, 42},
  };
  for (const auto& c : cases) {
    uint64_t value = 7;
    EXPECT_EQ(ScanDecimal(c.in, c.max, &value), c.digits) << c.in;
    EXPECT_EQ(value, c.value) << c.in;
  }
}

TEST(HexValueTest, ReadsEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'}) EXPECT_EQ(HexValue(c), -1) << c;
}

// A secret is found in every form a peer that quotes it back could give
// it, and no piece of it is left beside the mask.
TEST(MaskerTest, MasksEveryFormOfASecret) {
  // (Six bytes are enough here: these texts hold no words of their own.)
  const Masker masker({"Pa\"ss/w\u00f6rd $1", "INV-S3CRET", "abcdef", "defxyz", ""}, 6);
  const struct {
    std::string text, want;
  } cases[] = {
      {"password=Pa\"ss/w\u00f6rd $1 end", "password=****** end"},
      {"{\"password\":\"Pa\\\"ss/w\u00f6rd $1\"}", R"({"password":"******"})"},  // JSON
      {R"({"password":"Pa\"ss/w\u00F6rd $1"})", R"({"password":"******"})"},    // JSON, ASCII only
      {R"({"password":"Pa\"ss\/w\u00f6rd $1"})", R"({"password":"******"})"},   // JSON, "/" escaped too
      {"{\"content\":\"Pa\\\"ss/w\u00f6rd \\u00241\"}", R"({"content":"******"})"},  // a log line
      {"?p=Pa%22ss%2Fw%C3%B6rd%20%241&x=1", "?p=******&x=1"},
      {"p=Pa%22ss%2Fw%C3%B6rd+%241", "p=******"},
      {"invite inv-s3cret refused", "invite ****** refused"},  // in another case
      {"INV-S3CRETINV-S3CRET", "******"},
      {"abcdefxyz and defxyz", "****** and ******"},  // overlapping secrets: one mask
      {"nothing secret", "nothing secret"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(masker.Mask(c.text), c.want) << c.text;

  // A secret with control characters, as messages escape them.
  const Masker lines({"a\nb"}, 1);
  EXPECT_EQ(lines.Mask(R"(x a\nb y)"), "x ****** y");
  EXPECT_EQ(lines.With({"x"}, 1).Mask("x a\nb y"), "****** ****** y");

  EXPECT_TRUE(Masker().empty());
  EXPECT_TRUE(Masker({""}).empty());
  EXPECT_EQ(Masker().Mask("as it is"), "as it is");
}

TEST(MaskerTest, MaskedErrorsKeepWhatTheyWrap) {
  const Masker masker({"Sekr3t"}, 6);
  const errors::Error cause = errors::New("cause");
  const errors::Error quoting = errors::Wrap("rejected Sekr3t: cause", cause);
  const errors::Error masked = masker.MaskError(quoting);
  EXPECT_EQ(masked.Message(), "rejected ******: cause");
  EXPECT_TRUE(errors::Is(masked, cause));
  EXPECT_TRUE(errors::Is(masked, quoting));
  const errors::Error clean = errors::New("nothing to mask");
  EXPECT_TRUE(masker.MaskError(clean) == clean);
  EXPECT_FALSE(masker.MaskError(errors::Error{}));
}

}  // namespace
}  // namespace brimwell::text
