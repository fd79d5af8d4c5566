/*
 * Feeds literal JSON texts to the mailbox decoders and to readPageHead, and compares the records
 * that come back. No catcher runs and no state passes between the tests, so they hold in any
 * order. A result is checked with ASSERT before its value or error is read, because ASSERT leaves
 * the test at once where EXPECT would go on into a result that holds something else. One test
 * carries the decoded items on through searchTexts and codeIn, to show that the code can still be
 * found in them.
 */
#include "internal/command/mailbox/mailbox_json.hpp"

#include <gtest/gtest.h>

#include "internal/command/mailbox/mail_text.hpp"
#include "internal/command/mailbox/mail_watch.hpp"
#include "internal/library/jsonrecord/json_shape.hpp"

namespace brimwell::cmd {
namespace {

TEST(DecodeMailhogListTest, ReadsItemsAndToleratesNulls) {
  auto list = decodeMailhogList(
      R"({"total":3,"count":3,"start":0,"items":[)"
      R"({"ID":"1@mailhog.example","Content":{"Headers":{"Subject":["s"]},"Body":"code 482913.","Size":230},)"
      R"("Created":"2026-12-20T05:39:28.472993414Z","MIME":null,"Raw":{"To":["k6+admin@example.test"]}},)"
      R"(null,{"Content":null}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The null element counts as an item: it becomes Items[1] with every field at its zero value,
  // and {"Content":null} becomes Items[2].
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[0].ID, "1@mailhog.example");
  EXPECT_EQ(list->Items[0].Content.Body, "code 482913.");
  EXPECT_EQ(list->Items[0].Created, "2026-12-20T05:39:28.472993414Z");
  EXPECT_EQ(list->Items[0].Raw.To, std::vector<std::string>{"k6+admin@example.test"});
  EXPECT_EQ(list->Items[1].Content.Body, "");

  // Each JSON text here puts a wrong type where a strict member or an item is read, which fails
  // the whole list; the last text is no JSON at all.
  for (const char* bad : {R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"Content":{"Body":7}}]})",
                          R"({"items":[{"Content":"x"}]})", R"({"items":[{"Created":1}]})", "<html>"}) {
    EXPECT_FALSE(decodeMailhogList(bad).ok()) << bad;
  }
  EXPECT_TRUE(decodeMailhogList(R"({"items":null})").ok());
  EXPECT_TRUE(decodeMailhogList("{}").ok());
}

TEST(DecodeTest, UnreadMembersOfAMailboxAnswerCannotHideTheCode) {
  auto list = decodeMailhogList(
      R"({"count":1e400,"items":[{"ID":"1","From":"\ud800","Content":{"Headers":{"X-Big":[1e400],)"
      R"("Subject":["\udfff"]},"Body":"code 482913.","Size":1e400},"Raw":{"Data":"\ud800"}}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(codeIn(searchTexts(list->Items[0])), "482913");

  // Members that only help and cannot be read are dropped, not fatal: the
  // encoding, the recipients besides the headers', the total.
  for (const char* answer :
       {R"({"items":[{"Content":{"Headers":{"Content-Type":[1e400]},"Body":"code 482913."},"MIME":{"Parts":7}}]})",
        R"({"total":1e400,"items":[{"Content":{"Body":"code 482913."},"To":[{"Mailbox":"\ud800"}],"Raw":{"To":7}}]})",
        R"({"total":"x","items":[{"Content":{"Body":"code 482913.","Headers":{"To":[1,"a@b.test"]}},"To":{}}]})"}) {
    list = decodeMailhogList(answer);
    ASSERT_TRUE(list.ok()) << answer << ": " << list.error().Message();
    ASSERT_EQ(list->Items.size(), 1u) << answer;
    EXPECT_EQ(codeIn(searchTexts(list->Items[0])), "482913") << answer;
  }
}

TEST(DecodeTest, MailpitAnswers) {
  auto list = decodeMailpitList(
      R"({"total":9,"messages_count":2,"start":0,"messages":[{"ID":"a1","To":[{"Name":"","Address":"k6@example.test"}],)"
      R"("Cc":null,"Bcc":[{"Address":"ops@example.test"}],"Snippet":"code 482913"},{"ID":"a2","To":7}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The answer also holds "total":9, so a decoder that read that member instead would give 9 here.
  EXPECT_EQ(list->MessagesCount, 2);
  ASSERT_EQ(list->Messages.size(), 2u);
  EXPECT_EQ(list->Messages[0].ID, "a1");
  ASSERT_EQ(list->Messages[0].To.size(), 1u);
  EXPECT_EQ(list->Messages[0].To[0].Address, "k6@example.test");
  ASSERT_EQ(list->Messages[0].Bcc.size(), 1u);
  // "To":7 is a recipient member of the wrong type: it is left empty, and the message still counts
  // as the second one.
  EXPECT_TRUE(list->Messages[1].To.empty());

  auto message = decodeMailpitMessage(R"({"ID":"a1","Text":"Your code is 482913.\r\n","HTML":"<p>x</p>"})");
  ASSERT_TRUE(message.ok()) << message.error().Message();
  // In the raw string \r\n is a JSON escape; the decoder must turn it into a real carriage return
  // and line feed.
  EXPECT_EQ(message->Text, "Your code is 482913.\r\n");
  // Text is strict, unlike the recipients.
  EXPECT_FALSE(decodeMailpitMessage(R"({"ID":"a1","Text":7})").ok());
  EXPECT_FALSE(decodeMailpitList(R"({"messages":{}})").ok());

  auto info = decodeMailpitInfo(R"({"Version":"v1.27.11","Messages":3})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Version, "v1.27.11");
}


// What a catcher writes first, and where a page too large to read breaks off.
TEST(PageHeadTest, TheTotalAndTheFirstIdAsFarAsTheHeadGoes) {
  // Breaks off inside the first Body, so it never becomes complete JSON.
  const std::string hog =
      R"({"total":7,"count":1,"start":3,"items":[{"ID":"abc@mailhog.example","From":{},"Content":{"Body":"xxxx)";
  // Cutting two characters into the id leaves "ab", which must give an empty firstID and not a
  // shortened one. The first 12 characters are {"total":7," and the comma shows that the 7 is
  // whole. An ID nested in Content is passed over for the message's own.
  const struct {
    std::string head;
    std::string totalKey, listKey;
    PageHead want;
  } cases[] = {
      {hog, "total", "items", {"abc@mailhog.example", 7}},
      {hog.substr(0, hog.find("abc") + 2), "total", "items", {"", 7}},  // the id broken off
      {hog.substr(0, 12), "total", "items", {"", 7}},
      {R"({"items":[{"Content":{"ID":"inner"},"ID":"outer"}]})", "total", "items", {"outer", 0}},
      {R"({"items":[{"X":1},{"ID":"second"}]})", "total", "items", {"", 0}},  // only the first message counts
      {R"({"messages_count":2,"messages":[{"ID":"mp1","To":[{"Address":"a@b"}]})", "messages_count", "messages",
       {"mp1", 2}},
      {R"({"total":{"n":5},"items":[{"ID":7}]})", "total", "items", {"", 0}},
      {"not json", "total", "items", {"", 0}},
      {"", "total", "items", {"", 0}},
  };
  for (const auto& c : cases) {
    const PageHead got = readPageHead(c.head, c.totalKey, c.listKey);
    EXPECT_EQ(got.firstID, c.want.firstID) << c.head;
    EXPECT_EQ(got.total, c.want.total) << c.head;
  }
}

// The count of values read, not the length of the text, bounds what a
// decode takes: a page of empty recipients fails whole, also without its
// loose members, and a list where a text is read keeps none of its values.
TEST(DecodeTest, AnswersHoldingTooManyValuesFail) {
  std::string many = R"({"items":[{"ID":"a","Content":{"Body":"x"},"To":[)";
  // Only the first element goes without a comma, which keeps the list valid JSON.
  for (size_t i = 0; i < jsonrecord::kMaxKeptValues; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}]}";
  auto list = decodeMailhogList(many);
  ASSERT_FALSE(list.ok());
  // The excess lies in "To", a member that is otherwise dropped when unreadable; this error must
  // not be swallowed that way.
  EXPECT_TRUE(errors::Is(list.error(), jsonrecord::ErrTooManyValues)) << list.error().Message();

  std::string unread = R"({"items":[],"unread":[)";
  for (size_t i = 0; i < 2 * jsonrecord::kMaxKeptValues; ++i) unread += i == 0 ? "{}" : ",{}";
  EXPECT_TRUE(decodeMailhogList(unread + "]}").ok()) << "members nobody reads cost nothing";

  std::string body = R"({"items":[{"ID":"a","Content":{"Body":[)";
  for (size_t i = 0; i < 2 * jsonrecord::kMaxKeptValues; ++i) body += i == 0 ? "[]" : ",[]";
  list = decodeMailhogList(body + "]}}]}");
  ASSERT_FALSE(list.ok());
  // The type error, not ErrTooManyValues, shows that the array's elements were not counted, though
  // there are twice as many as the bound.
  EXPECT_EQ(list.error().Message(), R"(cannot decode array into field "Body" of type string)");
}

}  // namespace
}  // namespace brimwell::cmd
