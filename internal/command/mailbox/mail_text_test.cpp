/*
 * Checks the way from a mail catcher's JSON answer to the six-digit code in its first message. The
 * tables feed decodeQuotedPrintable and codeIn directly, or hold whole answers, some of them built
 * with part and multipart, that codeInAnswer sends through decodeMailhogList, searchTexts and
 * codeIn. Where a mail holds several codes they differ, so the code that comes back tells which
 * text was read first.
 */
#include "internal/command/mailbox/mail_text.hpp"
#include "internal/command/mailbox/mail_watch.hpp"

#include <gtest/gtest.h>

#include "internal/command/mailbox/mailbox_json.hpp"

namespace brimwell::cmd {
namespace {

// "您好，您的 Varden 驗證碼是 482913。請在十分鐘內輸入。" in base64, broken into lines as mailers do.
constexpr char kZhBase64[] =
    "5oKo5aW977yM5oKo55qEIFZhcmRlbiDpqZforYnnorzmmK8gNDgyOTEz44CC6KuL5Zyo5Y2B5YiG\r\n6ZCY5YWn6Ly45YWl44CC";

// A soft break may split a code, so "7351=" and "08" on the next line must join to 735108. An "="
// that ends the input vanishes like a soft break, while "=ZZ" and "= " stay, being neither an
// escape nor a line end.
TEST(DecodeQuotedPrintableTest, JoinsSoftBreaksAndDecodesBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"code 7351=\r\n08.", "code 735108."},
      {"code 7351=\n08.", "code 735108."},
      {"code 7351= \t\r\n08.", "code 735108."},
      {"=E9=A9=97=e8=ad=89 482913", "驗證 482913"},
      {"a=3Db", "a=b"},
      {"a=ZZb = c", "a=ZZb = c"},  // not an escape: kept
      {"line\r\nnext", "line\r\nnext"},
      {"end=", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeQuotedPrintable(c.in), c.want) << c.in;
}

// The code of the first message of a search answer in the shape the
// mailbox gives encoded mails.
std::optional<std::string> codeInAnswer(const std::string& answer) {
  auto list = decodeMailhogList(answer);
  EXPECT_TRUE(list.ok()) << list.error().Message();
  // An ASSERT cannot stand in a function that returns a value, so a failed decode is reported
  // above and left here, before front() would touch an empty list.
  if (!list.ok() || list->Items.empty()) return std::nullopt;
  return codeIn(searchTexts(list->Items.front()));
}

std::string part(const std::string& encoding, const std::string& type, const std::string& body) {
  std::string headers;
  if (!encoding.empty()) headers += R"("Content-Transfer-Encoding":[")" + encoding + R"("])";
  // The comma is written only after an encoding header, which keeps the JSON valid for each mix of
  // empty arguments; with both empty the part has no headers at all.
  if (!type.empty()) headers += std::string(headers.empty() ? "" : ",") + R"("Content-Type":[")" + type + R"("])";
  return R"({"Headers":{)" + headers + R"(},"Body":")" + body + R"(","Size":1,"MIME":null})";
}

// The raw body here holds no digits, so a code found in such a message can only come from its
// parts.
std::string multipart(const std::string& parts) {
  return R"({"items":[{"Content":{"Headers":{"Content-Type":["multipart/alternative; boundary=b"]},)"
         R"("Body":"--b\r\n(raw MIME text)\r\n--b--"},"MIME":{"Parts":[)" +
         parts + R"(]}}]})";
}

TEST(FindOTPTest, EncodedMailsAreReadAsAMailReaderWould) {
  // The text passes through two layers of escapes: "\\r\\n" in C++ is \r\n in the JSON, which the
  // list decoder turns into a real line break. The code is then 7351, a soft break and 08, found
  // only once the part is decoded.
  const std::string plainQP = part("quoted-printable", "text/plain; charset=\\\"utf-8\\\"",
                                   "=E6=82=A8=E7=9A=84=E9=A9=97=E8=AD=89=E7=A2=BC=E6=98=AF 7351=\\r\\n08=E3=80=82");
  const std::string htmlB64 = part("base64", "text/html; charset=\\\"utf-8\\\"",
                                   "PHA+5oKo55qE6amX6K2J56K85pivIDxiPjk5OTExMTwvYj48L3A+");  // <b>999111</b>
  // This part has no type, so it is read among the plain ones, before any HTML. It holds no code,
  // and the search has to go on past it.
  const std::string closing = R"({"Headers":{},"Body":"--","Size":2,"MIME":null})";
  const struct {
    const char* name;
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {"single_part_base64",
       R"({"items":[{"Content":{"Headers":{"Content-Transfer-Encoding":["base64"],)"
       R"("Content-Type":["text/plain; charset=\"utf-8\""]},"Body":")" +
           std::string(kZhBase64).replace(76, 2, "\\r\\n") + R"(","MIME":null},"MIME":null}]})",
       "482913"},
      {"single_part_quoted_printable_split_code",
       R"({"items":[{"Content":{"Headers":{"Content-Transfer-Encoding":["Quoted-Printable "]},)"
       R"("Body":"code 4829=\r\n13."}}]})",
       "482913"},
      {"single_part_unknown_encoding_is_read_raw",
       R"({"items":[{"Content":{"Headers":{"Content-Transfer-Encoding":["x-rot13"]},"Body":"code 4829=\r\n13."}}]})",
       std::nullopt},
      {"multipart_text_plain_first", multipart(plainQP + "," + htmlB64 + "," + closing), "735108"},
      {"multipart_plain_before_html_whatever_the_order", multipart(htmlB64 + "," + plainQP), "735108"},
      {"multipart_html_alone", multipart(htmlB64 + "," + closing), "999111"},
      {"multipart_part_without_type_is_plain", multipart(htmlB64 + "," + part("", "", "code 246801")), "246801"},
      {"multipart_nested",
       multipart(R"({"Headers":{"Content-Type":["multipart/alternative"]},"Body":"","MIME":{"Parts":[)" + plainQP +
                 "]}}," + part("base64", "application/pdf", "MTIzNDU2")),
       "735108"},
      {"attachment_read_last", multipart(part("base64", "application/octet-stream", "MTExMTEx") + "," + htmlB64),
       "999111"},
      // A literal code in the raw text still counts first.
      {"raw_body_first",
       R"({"items":[{"Content":{"Headers":{"Content-Transfer-Encoding":["base64"]},)"
       R"("Body":"code 123456 MjIyMjIy"}}]})",
       "123456"},
      // The first message with a code wins, encoded or not.
      {"first_message_wins",
       R"({"items":[{"Content":{"Headers":{"Content-Transfer-Encoding":["base64"]},"Body":"MzMzMzMz"}},)"
       R"({"Content":{"Body":"code 444444"}}]})",
       "333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(codeInAnswer(c.answer), c.want) << c.name;
}

// Six digits count only when they stand alone: 1234567 is too long, and a letter or an underscore
// next to the digits rules them out too. The order of the texts decides before the position within
// a text.
TEST(CodeInTest, LeftmostCodeOfTheFirstTextWithOne) {
  const struct {
    std::vector<std::string> texts;
    std::optional<std::string> want;
  } cases[] = {
      {{"Your verification code is 482913."}, "482913"},
      {{"no code here", "code 1234567", "code 111111", "code 222222"}, "111111"},
      {{"333333 and 444444"}, "333333"},
      {{"x123456", "123456_", "1234567"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codeIn(c.texts), c.want) << ::testing::PrintToString(c.texts);
}

}  // namespace
}  // namespace brimwell::cmd
