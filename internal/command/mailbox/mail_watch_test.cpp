#include "internal/command/mailbox/mail_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "internal/command/mailbox/mail_address.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

context::Context Background() { return context::Context::Background(); }

// The case of the domain is ignored, that of the local part is not. Without an "@" there is no
// domain, so the whole text has to match exactly.
TEST(SameAddressTest, ExactButForTheDomainsCase) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"k6@example.test", "k6@example.test", true},
      {"k6@example.test", "k6@EXAMPLE.Test", true},
      {"k6@example.test", "K6@example.test", false},  // the local part is the mailbox's own
      {"k6@example.test", "xk6@example.test", false},
      {"k6@example.test", "k6@example.test.org", false},
      {"k6+1@example.test", "k6+12@example.test", false},
      {"a@b@example.test", "a@b@EXAMPLE.test", true},  // the domain is after the last "@"
      {"no-at", "no-at", true},
      {"no-at", "NO-AT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameAddress(c.a, c.b), c.same) << c.a << " " << c.b;
}

// A comma parts two addresses only outside quotes and angle brackets, and an escaped quote does
// not end a quoted name. Items left blank give no address.
TEST(HeaderAddressesTest, ItemsOfAnAddressList) {
  const struct {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"k6@example.test", {"k6@example.test"}},
      {" a@b.test , Name <c@d.test>", {"a@b.test", "c@d.test"}},
      {R"("Doe, Jane" <j@d.test>, "x\"y, z" <k@d.test>)", {"j@d.test", "k@d.test"}},
      {"<a,b@c.test>", {"a,b@c.test"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(headerAddresses(c.value), c.want) << c.value;
}

// Domains that differ only in case share a query, which is spelled like the first address. Two
// addresses without a domain have nothing to share and are searched one by one.
TEST(MailQueriesTest, OneQueryPerDomainShared) {
  using Q = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const struct {
    std::vector<std::string> addresses;
    Q want;
  } cases[] = {
      {{"k6@example.test"}, {{"k6@example.test", {"k6@example.test"}}}},
      {{"a@example.test", "b@Example.TEST"}, {{"@example.test", {"a@example.test", "b@Example.TEST"}}}},
      {{"a@one.test", "b@two.test"}, {{"a@one.test", {"a@one.test"}}, {"b@two.test", {"b@two.test"}}}},
      {{"a", "b"}, {{"a", {"a"}}, {"b", {"b"}}}},
  };
  for (const auto& c : cases) {
    // The queries are copied into pairs, which can be compared and printed as they are.
    Q got;
    for (const MailQuery& q : mailQueries(c.addresses)) got.emplace_back(q.text, q.addresses);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.addresses);
  }
}

// A mailbox in memory that matches queries by substring ignoring case,
// newest first, as the catchers do, and counts its requests.
class MemoryMailbox final : public MailboxAPI {
 public:
  // With textsInSearch false a search returns messages without their texts, and MailWatch has to
  // call Texts for each one it needs.
  explicit MemoryMailbox(bool textsInSearch = true) : textsInSearch_(textsInSearch) {}

  // Adds a message (the newest) to `to` with `body`, stamped a microsecond
  // after the one before; returns its id.
  std::string Add(const std::string& to, const std::string& body) { return AddStamped(to, body, clock_ + 1000); }

  // Adds a message stamped `created` (nothing: the catcher gives no time).
  std::string AddStamped(const std::string& to, const std::string& body, std::optional<int64_t> created) {
    const std::string id = "m" + std::to_string(++added_);
    // The clock follows an explicit stamp, so a later Add is still newer than this message.
    if (created) clock_ = *created;
    mails_.insert(mails_.begin(), {id, {to}, {body}, textsInSearch_, created});
    return id;
  }

  // Removes every message but the `keep` oldest, as another run or a user may.
  void DeleteAllBut(size_t keep) { mails_.erase(mails_.begin(), mails_.end() - static_cast<long>(keep)); }

  std::string_view Name() const override { return "memory"; }

  errors::Result<MailPage> Search(const context::Context&, const std::string& query, size_t start,
                                  size_t limit) override {
    ++searches;
    std::vector<MailMessage> matches;
    for (const MailMessage& m : mails_) {
      if (text::ToLower(m.recipients.front()).find(text::ToLower(query)) != std::string::npos) matches.push_back(m);
    }
    MailPage page;
    size_t bytes = 0;
    for (size_t i = start; i < matches.size() && i < start + limit; ++i) {
      page.messages.push_back(matches[i]);
      if (!textsInSearch_) page.messages.back().texts.clear();
      for (const std::string& t : page.messages.back().texts) bytes += t.size();
    }
    page.more = start + limit < matches.size();
    if (pageCap != 0 && bytes > pageCap) {
      ++oversizedAnswers;
      return tooLarge(page.messages.front().id, static_cast<int64_t>(matches.size()));
    }
    return page;
  }

  errors::Result<std::vector<std::string>> Texts(const context::Context&, const MailMessage& message) override {
    ++fetches;
    for (const MailMessage& m : mails_) {
      if (m.id != message.id) continue;
      if (textCap != 0 && m.texts.front().size() > textCap) return tooLarge(m.id, 0);
      return m.texts;
    }
    return errors::New("no such message");
  }

  errors::Error Delete(const context::Context&, const std::string&) override { return {}; }

  int searches = 0;
  std::atomic<int> fetches{0};  // the look fetches texts side by side
  // An answer whose texts come to more bytes than these fails as an answer
  // over the client's cap does; 0: no cap. A page's first id is given
  // unless `idInHead` is false.
  size_t pageCap = 0;
  size_t textCap = 0;
  bool idInHead = true;
  int oversizedAnswers = 0;

 private:
  errors::Error tooLarge(const std::string& id, int64_t total) const {
    auto detail = std::make_shared<MailTooLarge>();
    detail->why = "larger than the cap";
    detail->firstID = idInHead ? id : "";
    detail->total = total;
    return errors::WithDetail("response body exceeds the cap", detail);
  }

  bool textsInSearch_;
  int64_t clock_ = 0;
  int added_ = 0;
  std::vector<MailMessage> mails_;  // newest first
};

std::string Code(const std::string& code) { return "Your verification code is " + code + "."; }

TEST(MailWatchTest, OnlyNewMailToTheExactAddressCounts) {
  // Both ways of getting the texts must give the same result, so the whole course runs once with
  // each.
  for (bool textsInSearch : {true, false}) {
    MemoryMailbox box(textsInSearch);
    for (int i = 0; i < 7; ++i) box.Add("k6@example.test", Code("11111" + std::to_string(i)));
    MailWatch watch({"k6@example.test"});
    ASSERT_FALSE(watch.Note(Background(), box));

    auto look = watch.Look(Background(), box);
    ASSERT_TRUE(look.ok());
    // The seven old mails all hold codes and match the query, yet their ids were noted, so none
    // may count.
    EXPECT_FALSE(look->front().mail) << "old mail is not this registration's";

    // The search returns this mail as well, and only the recipient check keeps 222222 from being
    // taken for the watched address.
    box.Add("xk6@example.test", Code("222222"));  // contains the address
    box.Add("k6@example.test", "Welcome, no code here");
    look = watch.Look(Background(), box);
    ASSERT_TRUE(look.ok());
    EXPECT_FALSE(look->front().mail);

    // The domain is in another case than the watched one, and the mail still belongs to the
    // address. The newer mail to xk6 comes before it in the search and must not hide it.
    const std::string id = box.Add("k6@EXAMPLE.test", Code("333333"));
    box.Add("xk6@example.test", Code("444444"));
    look = watch.Look(Background(), box);
    ASSERT_TRUE(look.ok());
    ASSERT_TRUE(look->front().mail);
    EXPECT_EQ(look->front().mail->code, "333333");
    EXPECT_EQ(look->front().mail->id, id);
    EXPECT_FALSE(look->front().conflict);
  }
}

// Several new mails are fine as long as their codes agree; a mail without a code neither agrees
// nor disagrees.
TEST(MailWatchTest, NewMessagesWithDifferentCodesAreAConflict) {
  const struct {
    std::vector<std::string> newBodies;  // oldest first
    std::string wantCode;                // empty: a conflict
  } cases[] = {
      {{Code("111111"), Code("222222")}, ""},
      {{Code("111111"), Code("111111")}, "111111"},  // the same mail twice
      {{Code("111111"), "no code", Code("111111")}, "111111"},
  };
  for (const auto& c : cases) {
    MemoryMailbox box;
    MailWatch watch({"k6@example.test"});
    ASSERT_FALSE(watch.Note(Background(), box));
    // The last body added is the newest and is read first, so in the first row 222222 is kept and
    // 111111 raises the conflict.
    for (const std::string& body : c.newBodies) box.Add("k6@example.test", body);
    auto look = watch.Look(Background(), box);
    ASSERT_TRUE(look.ok());
    if (c.wantCode.empty()) {
      ASSERT_TRUE(look->front().conflict);
      EXPECT_EQ(look->front().conflict.Message(),
                "two new codes for k6@example.test: another run uses the same address");
    } else {
      EXPECT_FALSE(look->front().conflict);
      ASSERT_TRUE(look->front().mail);
      EXPECT_EQ(look->front().mail->code, c.wantCode);
    }
  }
}

TEST(MailWatchTest, NotingReadsEveryPageAndLookingStopsAtTheNotedOnes) {
  MemoryMailbox box;
  // 103 mails make pages of 50, 50 and 3. The mails carry times, but a watch on a single address
  // does not stop by time, so Note needs all three searches.
  const size_t old = 2 * kMailPageSize + 3;
  for (size_t i = 0; i < old; ++i) box.Add("k6@example.test", Code("111111"));
  MailWatch watch({"k6@example.test"});
  ASSERT_FALSE(watch.Note(Background(), box));
  EXPECT_EQ(box.searches, 3);

  box.Add("k6@example.test", Code("222222"));
  // Reset so that the count below covers the look alone.
  box.searches = 0;
  auto look = watch.Look(Background(), box);
  ASSERT_TRUE(look.ok());
  ASSERT_TRUE(look->front().mail);
  EXPECT_EQ(look->front().mail->code, "222222");
  EXPECT_EQ(box.searches, 1) << "the first page already holds noted mail";
}

TEST(MailWatchTest, TextsAreFetchedOncePerMessage) {
  MemoryMailbox box(/*textsInSearch=*/false);
  MailWatch watch({"k6@example.test"});
  ASSERT_FALSE(watch.Note(Background(), box));
  box.Add("k6@example.test", "no code yet");
  // The first look fetches the text and marks the message as seen. The other two still search, but
  // find it known and have nothing to fetch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(watch.Look(Background(), box).ok());
  EXPECT_EQ(box.fetches, 1);
}

TEST(MailWatchTest, SeveralAddressesShareOneSearch) {
  MemoryMailbox box;
  box.Add("a@example.test", Code("111111"));
  MailWatch watch({"a@example.test", "b@example.test", "ab@example.test"});
  ASSERT_FALSE(watch.Note(Background(), box));
  // All three addresses have one domain, so there is one query, and the single old mail fits on
  // its first page.
  EXPECT_EQ(box.searches, 1);
  box.Add("b@example.test", Code("222222"));
  box.Add("ab@example.test", Code("333333"));
  box.searches = 0;
  auto look = watch.Look(Background(), box);
  ASSERT_TRUE(look.ok());
  EXPECT_EQ(box.searches, 1);
  ASSERT_EQ(look->size(), 3u);
  // The only mail for the first address was noted, so its place in the result stays empty while
  // the other two are filled.
  EXPECT_FALSE((*look)[0].mail);
  ASSERT_TRUE((*look)[1].mail);
  EXPECT_EQ((*look)[1].mail->code, "222222");
  ASSERT_TRUE((*look)[2].mail);
  EXPECT_EQ((*look)[2].mail->code, "333333");
}

// A domain's query in a catcher full of older mail: the noting reads one page,
// and older mail never counts, even unread, even when the noted mail is gone.
TEST(MailWatchTest, ADomainsOlderMailIsToldByItsTime) {
  const std::vector<std::string> addresses = {"k6+1@example.test", "k6+2@example.test"};
  const size_t old = 2 * kMailPageSize + 3;
  const struct {
    const char* name;
    // The stamps decide how far Note reads. With distinct times the first page already holds an
    // older mail; without times there is no telling, and all 103 mails are read.
    std::function<std::optional<int64_t>(size_t)> stamp;  // of the i-th old mail, oldest first
    int wantNoteSearches;
  } cases[] = {
      {"each its own time", [](size_t i) { return int64_t(1000 * (i + 1)); }, 1},
      // The newest time is shared as far as the third page, which is read too.
      {"the newest 100 alike", [](size_t i) { return int64_t(i < 3 ? 1 : 5); }, 3},
      {"no times", [](size_t) { return std::optional<int64_t>(); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMailbox box;
    // The two addresses take turns, so both have old mail with a code that could be mistaken for a
    // new one.
    for (size_t i = 0; i < old; ++i) box.AddStamped(addresses[i % 2], Code("111111"), c.stamp(i));
    MailWatch watch(addresses);
    ASSERT_FALSE(watch.Note(Background(), box));
    EXPECT_EQ(box.searches, c.wantNoteSearches);

    // In the first case the three oldest mails were never read by Note, so their ids are unknown.
    // Their times, 1000 to 3000, lie before the newest noted time of 103000, and that alone rules
    // them out. In the other cases their ids were noted.
    box.DeleteAllBut(3);  // the noted pages are gone; three old mails stay, one of them k6+1's
    // This time lies far after all the old stamps, so the mail counts as new in each case.
    box.AddStamped("k6+2@example.test", Code("222222"), int64_t{1} << 40);
    auto look = watch.Look(Background(), box);
    ASSERT_TRUE(look.ok());
    ASSERT_EQ(look->size(), 2u);
    EXPECT_FALSE((*look)[0].mail) << "old mail is not this registration's";
    ASSERT_TRUE((*look)[1].mail);
    EXPECT_EQ((*look)[1].mail->code, "222222");
    // If the old 111111 counted as well, it would differ from 222222 and set a conflict.
    EXPECT_FALSE((*look)[1].conflict) << "the old mail of k6+2 does not count either";
  }
}

// Registrations of an earlier run: only mail stamped since each address's
// registration counts, and a look reads no further than the earliest of them.
TEST(MailWatchTest, AWatchSinceTheRegistrationsCountsOnlyLaterStampedMail) {
  MemoryMailbox box;
  for (size_t i = 0; i < 2 * kMailPageSize; ++i) box.AddStamped("k6+9@example.test", Code("999999"), 10 + i);
  box.AddStamped("k6+1@example.test", Code("111111"), 500);   // before k6+1's registration
  box.AddStamped("k6+2@example.test", Code("222222"), 1000);  // at k6+2's
  box.AddStamped("k6+1@example.test", Code("333333"), std::nullopt);
  box.AddStamped("k6+3@example.test", Code("444444"), 2000);
  MailWatch watch = MailWatch::Since({"k6+1@example.test", "k6+2@example.test", "k6+3@example.test"},
                                     {1000, 1000, 1500});
  auto look = watch.Look(Background(), box);
  ASSERT_TRUE(look.ok());
  ASSERT_EQ(look->size(), 3u);
  EXPECT_FALSE((*look)[0].mail) << "one mail came before the registration, the other has no time";
  ASSERT_TRUE((*look)[1].mail);
  EXPECT_EQ((*look)[1].mail->code, "222222");
  ASSERT_TRUE((*look)[2].mail);
  EXPECT_EQ((*look)[2].mail->code, "444444");
  EXPECT_EQ(box.searches, 1) << "the first page reaches mail older than every registration";
}

TEST(MailWatchTest, ALookAfterMuchNewMailReadsGrowingPages) {
  MemoryMailbox box;
  std::vector<std::string> addresses;
  for (int i = 1; i <= 300; ++i) addresses.push_back("k6+" + std::to_string(i) + "@example.test");
  box.Add("k6+1@example.test", Code("111111"));
  MailWatch watch(addresses);
  ASSERT_FALSE(watch.Note(Background(), box));
  // The one noted mail now stands behind 300 new ones, at index 300 of the list.
  for (const std::string& a : addresses) box.Add(a, Code("222222"));
  box.searches = 0;
  auto look = watch.Look(Background(), box);
  ASSERT_TRUE(look.ok());
  // The pages start at 0, 50 and 150; the third would reach index 349 and so holds the noted mail,
  // which ends the reading.
  EXPECT_EQ(box.searches, 3) << "pages of 50, 100 and 200 hold the 300 new mails and reach the old one";
  // Each address must find its own mail, although all of them came through one shared query.
  for (const AddressLook& l : *look) EXPECT_TRUE(l.mail);
}


// A mailbox with one message too large to read, to "victim", among normal
// ones in the same domain.
struct PoisonedMailbox {
  explicit PoisonedMailbox(bool textsInSearch) : box(textsInSearch) {
    box.pageCap = textsInSearch ? 1000 : 0;
    box.textCap = 1000;
    for (int i = 0; i < 5; ++i) box.Add("old" + std::to_string(i) + "@example.test", Code("100000"));
  }
  void Poison() {
    big = box.Add("victim@example.test", std::string(5000, 'x'));
    for (int i = 0; i < 3; ++i) box.Add("later" + std::to_string(i) + "@example.test", Code("100001"));
  }
  MemoryMailbox box;
  std::string big;
};

TEST(MailWatchTest, AMessageTooLargeToReadIsSkippedOnceAndTheRestIsRead) {
  // Whether the look meets the large message: a search of the domain
  // shows it where the search carries the texts, a fetch only where it is
  // to a watched address.
  const struct {
    const char* name;
    std::vector<std::string> watched;
    bool metInSearch, metInFetch;
  } cases[] = {
      {"another address", {"k6@example.test"}, false, false},
      {"the domain", {"k6+1@example.test", "k6+2@example.test", "k6+3@example.test"}, true, false},
      {"the address itself", {"victim@example.test"}, true, true},
  };
  for (bool textsInSearch : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (textsInSearch ? ", texts in the search" : ", texts fetched"));
      PoisonedMailbox poisoned(textsInSearch);
      MemoryMailbox& box = poisoned.box;
      MailWatch watch(c.watched);
      std::vector<std::string> warnings;
      watch.setWarn([&](const std::string& w) { warnings.push_back(w); });
      ASSERT_FALSE(watch.Note(Background(), box));
      poisoned.Poison();

      auto look = watch.Look(Background(), box);
      ASSERT_TRUE(look.ok()) << look.error().Message();
      for (size_t i = 0; i < c.watched.size(); ++i) {
        box.Add(c.watched[i], Code("20000" + std::to_string(i)));
        box.Add("noise@example.test", Code("999999"));
      }
      for (int round = 0; round < 3; ++round) {
        look = watch.Look(Background(), box);
        ASSERT_TRUE(look.ok()) << look.error().Message();
      }
      for (size_t i = 0; i < c.watched.size(); ++i) {
        ASSERT_TRUE((*look)[i].mail) << c.watched[i];
        EXPECT_EQ((*look)[i].mail->code, "20000" + std::to_string(i));
      }
      if (textsInSearch ? c.metInSearch : c.metInFetch) {
        EXPECT_EQ(warnings, std::vector<std::string>{"skipped message " + poisoned.big + ": larger than the cap"});
      } else {
        EXPECT_EQ(warnings, std::vector<std::string>{});
      }
    }
  }
}

// A look reads only what came since the last one, so a large message known
// already is not asked for again while the mail newer than it answers.
TEST(MailWatchTest, ALargeMessageKnownAlreadyIsNotAskedForAgain) {
  PoisonedMailbox poisoned(/*textsInSearch=*/true);
  poisoned.Poison();
  MemoryMailbox& box = poisoned.box;
  MailWatch watch({"a@example.test", "b@example.test"});
  watch.setWarn([](const std::string&) {});
  ASSERT_FALSE(watch.Note(Background(), box));  // the large one is the fourth newest
  for (int newMail : {0, 10, 0}) {
    SCOPED_TRACE(newMail);
    for (int i = 0; i < newMail; ++i) box.Add("new@example.test", Code("300000"));
    box.oversizedAnswers = 0;
    box.searches = 0;
    ASSERT_TRUE(watch.Look(Background(), box).ok());
    if (newMail == 0) {
      EXPECT_EQ(box.oversizedAnswers, 0);
      EXPECT_EQ(box.searches, 1);
    } else {
      EXPECT_LE(box.oversizedAnswers, 2) << "the pages are halved only down to the known mail";
    }
  }
}

TEST(MailWatchTest, ALargeMessageWhoseIdCannotBeReadFailsTheLook) {
  PoisonedMailbox poisoned(/*textsInSearch=*/true);
  poisoned.Poison();
  poisoned.box.idInHead = false;
  MailWatch watch({"a@example.test", "b@example.test"});
  errors::Error err = watch.Note(Background(), poisoned.box);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "a message larger than the cap whose id its first 65536 bytes do not give, at position 3 of the search for "
            "@example.test");
  EXPECT_TRUE(mailboxAnswered(err));
}

}  // namespace
}  // namespace brimwell::cmd
