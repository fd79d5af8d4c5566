#include "internal/command/mailbox/mailbox_poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/command/options/settings.hpp"
#include "tests/support/http_server.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

context::Context Background() { return context::Context::Background(); }

// -timeout as the messages name it; the tests' contexts carry their own deadlines.
constexpr auto kRunTimeout = 60s;

// A MailHog that counts searches and answers them through `answer`. GET
// /api/v1/info answers 404, as MailHog does, or, after SetInfoStatus(200),
// as Mailpit does; Mailpit's search then finds nothing.
class FakeMailbox {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&, int attempt)>;
  explicit FakeMailbox(Answer answer)
      : answer_(std::move(answer)), srv_([this](httplib::Server& s) {
          s.Get("/api/v2/search", [this](const httplib::Request& r, httplib::Response& w) {
            answer_(r, w, ++searches_);
          });
          s.Get("/api/v1/search", [](const httplib::Request&, httplib::Response& w) {
            w.set_content(R"({"messages_count":0,"messages":[]})", "application/json");
          });
          s.Get("/api/v1/info", [this](const httplib::Request& r, httplib::Response& w) {
            ++infos_;
            authorization_ = r.get_header_value("Authorization");
            w.status = info_status_;
            if (info_status_ == 200) w.set_content(R"({"Version":"v1.27.11","Messages":0})", "application/json");
          });
        }) {}
  std::string url() const { return srv_.url(); }
  int searches() const { return searches_.load(); }
  int infos() const { return infos_.load(); }
  void SetInfoStatus(int status) { info_status_ = status; }
  std::string authorization() const { return authorization_; }

 private:
  Answer answer_;
  std::atomic<int> searches_{0}, infos_{0};
  std::atomic<int> info_status_{404};
  std::string authorization_;
  httptest::TestServer srv_;
};

// One message in MailHog's search shape, its recipient named by the header only.
std::string MailItem(const std::string& to, const std::string& code, const std::string& id) {
  return R"({"ID":")" + id + R"(","To":[{"Mailbox":"x"}],"Content":{"Headers":{"To":[")" + to +
         R"("]},"Body":"Your verification code is )" + code + R"(."},"Created":"2026-12-20T05:39:28Z"})";
}

std::string Answer(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return R"({"total":)" + std::to_string(items.size()) + R"(,"items":[)" + joined + "]}";
}

std::string MailWithCode(const std::string& to, const std::string& code, const std::string& id = "m1") {
  return Answer({MailItem(to, code, id)});
}

constexpr char kNoMail[] = R"({"total":0,"count":0,"start":0,"items":[]})";

// The mailbox at `url` as a run sees it before any mail came: nothing noted.
RunMailbox Unnoted(const std::string& url, const std::string& email) {
  return RunMailbox{newMailHogAPI({url, ""}), MailWatch({email})};
}

TEST(PollOTPTest, SearchesForTheExactAddress) {
  // The mailbox decodes the query value and matches it as a substring of the
  // recipients, so the address must arrive exactly as it is.
  for (const std::string email : {"k6+admin@example.test", "ops&k6@example.test", "a b=c%d@example.test"}) {
    std::string gotQuery, gotKind, gotStart, gotLimit;
    bool extraKeys = false;
    FakeMailbox mailbox([&](const httplib::Request& r, httplib::Response& w, int) {
      gotQuery = r.get_param_value("query"), gotKind = r.get_param_value("kind");
      gotStart = r.get_param_value("start"), gotLimit = r.get_param_value("limit");
      extraKeys = r.params.size() != 4;
      w.set_content(gotQuery == email ? MailWithCode(email, "482913") : kNoMail, "application/json");
    });
    RunMailbox run = Unnoted(mailbox.url(), email);
    auto mail = pollOTP(Background(), run, 2s, kRunTimeout);
    ASSERT_TRUE(mail.ok()) << email << ": query arrived as " << gotQuery;
    EXPECT_EQ(mail->code, "482913");
    EXPECT_EQ(mail->id, "m1");
    EXPECT_EQ(mailbox.searches(), 1);
    EXPECT_EQ(gotKind, "to");
    EXPECT_EQ(gotStart, "0");
    EXPECT_EQ(gotLimit, "50");
    EXPECT_FALSE(extraKeys) << email;
  }
}

TEST(PollOTPTest, RetriesEvery300msUntilACodeShowsUp) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int attempt) {
    switch (attempt) {
      case 1: w.status = 500; break;
      case 2: w.set_content("<html>not json</html>", "text/html"); break;
      case 3:
        w.set_content(R"({"items":[{"ID":"w","Raw":{"To":["k6+admin@example.test"]},"Content":{"Body":"welcome"}}]})",
                      "application/json");
        break;
      default: w.set_content(MailWithCode("k6+admin@example.test", "135790"), "application/json");
    }
  });
  RunMailbox run = Unnoted(mailbox.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 5s, kRunTimeout);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "135790");
  EXPECT_EQ(mailbox.searches(), 4);
  EXPECT_GE(took, 900ms) << "three pauses of 300 ms between the four searches";
}

TEST(PollOTPTest, GivesUpAfterItsOwnLimit) {
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 500; });
  const struct {
    std::string mailhog;
    std::chrono::nanoseconds timeout;
    std::string want;
    int minSearches, maxSearches;
  } cases[] = {
      {failing.url(), 1s, "OTP not seen within 1s", 3, 5},
      {"not a url", 700ms, "OTP not seen within 700ms", 0, 0},
      {failing.url(), 0s, "OTP not seen within 0s", 0, 0},
      {failing.url(), -5s, "OTP not seen within -5s", 0, 0},
  };
  for (const auto& c : cases) {
    RunMailbox run = Unnoted(c.mailhog, "k6+admin@example.test");
    const int before = failing.searches();
    const auto start = Clock::now();
    auto mail = pollOTP(Background(), run, c.timeout, kRunTimeout);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(mail.ok()) << c.want;
    EXPECT_EQ(mail.error().Message(), c.want);
    EXPECT_GE(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s)) << c.want;
    // The number of searches shows that the poll stopped at its limit; the
    // time only shows that it did not go on until the run's deadline.
    EXPECT_LT(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s) + 10s) << c.want;
    const int searches = failing.searches() - before;
    EXPECT_GE(searches, c.minSearches) << c.want;
    EXPECT_LE(searches, c.maxSearches) << c.want;
  }
}

TEST(PollOTPTest, ASilentMailboxCannotHoldThePollPastItsLimit) {
  FakeMailbox silent([](const httplib::Request&, httplib::Response& w, int) {
    std::this_thread::sleep_for(4s);
    w.set_content(MailWithCode("k6+admin@example.test", "482913"), "application/json");
  });
  RunMailbox run = Unnoted(silent.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 500ms, kRunTimeout);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().Message(), "OTP not seen within 500ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s) << "the attempt ran past the limit";
  EXPECT_EQ(silent.searches(), 1);
}

TEST(PollOTPTest, TheRunDeadlineEndsThePollWhenItComesFirst) {
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 500; });
  const struct {
    const char* name;
    std::chrono::nanoseconds deadline;  // from the start of the poll
    int minSearches, maxSearches;
  } cases[] = {
      {"passed before the poll", -1ns, 0, 0},
      {"passes during the poll", 700ms, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunMailbox run = Unnoted(failing.url(), "k6+admin@example.test");
    const int before = failing.searches();
    auto [ctx, cancel] = context::WithTimeout(Background(), c.deadline);
    const auto start = Clock::now();
    auto mail = pollOTP(ctx, run, 60s, 5s);
    const auto took = Clock::now() - start;
    cancel();
    ASSERT_FALSE(mail.ok());
    EXPECT_EQ(mail.error().Message(), "OTP not seen before the run's deadline (-timeout 5s)");
    EXPECT_GE(took, std::max<std::chrono::nanoseconds>(c.deadline, 0s));
    EXPECT_LT(took, 30s) << "the deadline, not the poll's own 60 s";
    EXPECT_GE(failing.searches() - before, c.minSearches);
    EXPECT_LE(failing.searches() - before, c.maxSearches);
  }
}

TEST(PollOTPTest, ARefusedLoginEndsThePollAtOnce) {
  FakeMailbox refusing([](const httplib::Request&, httplib::Response& w, int) { w.status = 401; });
  RunMailbox run = Unnoted(refusing.url(), "k6+admin@example.test");
  auto mail = pollOTP(Background(), run, 5s, kRunTimeout);
  ASSERT_FALSE(mail.ok());
  EXPECT_TRUE(errors::Is(mail.error(), ErrMailboxLoginRefused));
  EXPECT_EQ(refusing.searches(), 1);
}

TEST(NoteMailboxTest, NotesWhatIsThereSoThatOnlyNewMailCounts) {
  const std::string email = "k6+admin@example.test";
  std::atomic<bool> fresh{false};
  FakeMailbox mailbox([&](const httplib::Request&, httplib::Response& w, int) {
    const std::string old = MailItem(email, "111111", "old");
    w.set_content(fresh ? Answer({MailItem(email, "222222", "new"), old}) : Answer({old}), "application/json");
  });
  ASSERT_FALSE(parseArgs({"-mailhog", mailbox.url(), "-email", email}));
  auto run = noteMailbox(Background(), {email}, 2s, kRunTimeout);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->api->Name(), "MailHog");
  EXPECT_EQ(mailbox.infos(), 1);
  EXPECT_EQ(mailbox.searches(), 1);
  // The old code is never taken, however long the poll looks.
  auto stale = pollOTP(Background(), *run, 700ms, kRunTimeout);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "OTP not seen within 700ms");
  fresh = true;
  auto mail = pollOTP(Background(), *run, 2s, kRunTimeout);
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "222222");
}

TEST(NoteMailboxTest, PicksTheAPIThatAnswersAndSendsTheLogin) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int) { w.set_content(kNoMail, "application/json"); });
  const std::string url = mailbox.url();
  const std::string withUser = "http://k6%3Aops:pa%40ss@" + url.substr(std::string("http://").size());
  const struct {
    std::vector<std::string> args;
    int infoStatus;
    std::string wantAPI;
    std::string wantAuthorization;  // as the /api/v1/info request carried it
  } cases[] = {
      {{"-mailhog", url}, 404, "MailHog", ""},
      {{"-mailhog", url}, 200, "Mailpit", ""},
      {{"-mailhog", url, "-mailbox-user", "u", "-mailbox-password", "p"}, 404, "MailHog", "Basic dTpw"},
      // "k6:ops" and "pa@ss" from the URL, decoded.
      {{"-mailhog", withUser}, 404, "MailHog", "Basic azY6b3BzOnBhQHNz"},
      {{"-mailhog", withUser, "-mailbox-user", "u", "-mailbox-password", "p"}, 404, "MailHog", "Basic dTpw"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-mailbox-api", "auto", "-mailbox-user=", "-mailbox-password="});
    // The later -mailbox-* options of the case win over the resets.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_FALSE(parseArgs(args));
    mailbox.SetInfoStatus(c.infoStatus);
    auto run = noteMailbox(Background(), {"k6@example.test"}, 2s, kRunTimeout);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->api->Name(), c.wantAPI) << c.args[1];
    EXPECT_EQ(mailbox.authorization(), c.wantAuthorization) << c.args[1];
  }
  // A named API is not asked for.
  const int infos = mailbox.infos();
  ASSERT_FALSE(parseArgs({"-mailhog", url, "-mailbox-api", "mailhog", "-mailbox-user=", "-mailbox-password="}));
  auto run = noteMailbox(Background(), {"k6@example.test"}, 2s, kRunTimeout);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(mailbox.infos(), infos);
}

TEST(NoteMailboxTest, FailuresBeforeTheRegistration) {
  FakeMailbox refusing([](const httplib::Request&, httplib::Response& w, int) { w.status = 401; });
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 503; });
  const struct {
    std::string url, api;
    std::string want;
    bool prefix;
    std::chrono::nanoseconds minTook;
  } cases[] = {
      {refusing.url(), "mailhog", "the mailbox refused the login (HTTP 401)", false, 0s},
      {failing.url(), "auto", "no answer within 1s: HTTP 503: ", true, 1s},
      {"http://127.0.0.1:1", "auto", "no answer within 1s: Get \"http://127.0.0.1:1/api/v1/info\": ", true, 1s},
      {failing.url(), "auto", "no answer within 0s", false, 0s},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(parseArgs({"-mailhog", c.url, "-mailbox-api", c.api, "-mailbox-user=", "-mailbox-password="}));
    const auto timeout = c.want.find("0s") != std::string::npos ? 0s : 1s;
    const auto start = Clock::now();
    auto run = noteMailbox(Background(), {"k6@example.test"}, timeout, kRunTimeout);
    ASSERT_FALSE(run.ok()) << c.want;
    if (c.prefix) {
      EXPECT_THAT(run.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(run.error().Message(), c.want);
    }
    EXPECT_GE(Clock::now() - start, c.minTook) << c.want;
  }
  // A refused login is final at once: one request, no retry.
  EXPECT_EQ(refusing.searches(), 1);

  // The run's deadline ends the reading when it comes before the limit.
  ASSERT_FALSE(parseArgs({"-mailhog", failing.url(), "-mailbox-api", "mailhog", "-mailbox-user=", "-mailbox-password="}));
  auto [ctx, cancel] = context::WithTimeout(Background(), 700ms);
  const auto start = Clock::now();
  auto run = noteMailbox(ctx, {"k6@example.test"}, 60s, 5s);
  const auto took = Clock::now() - start;
  cancel();
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error().Message(), StartsWith("no answer before the run's deadline (-timeout 5s): HTTP 503: "));
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 30s) << "the deadline, not the 60 s limit";
}

TEST(SecondsToDurationTest, HoldsAtTheLimits) {
  EXPECT_EQ(secondsToDuration(10), 10s);
  EXPECT_EQ(secondsToDuration(-5), -5s);
  EXPECT_EQ(secondsToDuration(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(secondsToDuration(INT64_MIN), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace brimwell::cmd
