#include "internal/command/mailbox/mailbox_poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/library/format/format.hpp"
#include "tests/support/http_server.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

context::Context Background() { return context::Context::Background(); }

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
            if (info_status_ == 200) {
              w.set_content(R"({"Version":"v1.27.11","Messages":0})" + std::string(info_padding_, ' '),
                            "application/json");
            }
          });
        }) {}
  std::string url() const { return srv_.url(); }
  int searches() const { return searches_.load(); }
  int infos() const { return infos_.load(); }
  void SetInfoStatus(int status) { info_status_ = status; }
  // Blanks after the info answer's JSON (status 200 only).
  void SetInfoPadding(size_t bytes) { info_padding_ = bytes; }
  std::string authorization() const { return authorization_; }

 private:
  Answer answer_;
  std::atomic<int> searches_{0}, infos_{0};
  std::atomic<int> info_status_{404};
  std::atomic<size_t> info_padding_{0};
  std::string authorization_;
  // Declared last, so the server is built after the fields its handlers use and destroyed before
  // them.
  httptest::TestServer srv_;
};

// One message in MailHog's search shape, its recipient named by the header only.
std::string MailItem(const std::string& to, const std::string& code, const std::string& id) {
  // The `To` entry has no Domain, so it cannot yield the address under test, and a match has to
  // come from the header. `Created` is the same for every item, so two messages to one address
  // differ only in id and code.
  return R"({"ID":")" + id + R"(","To":[{"Mailbox":"x"}],"Content":{"Headers":{"To":[")" + to +
         R"("]},"Body":"Your verification code is )" + code + R"(."},"Created":"2026-12-20T05:39:28Z"})";
}

// `total` equals the number of items listed, so one page holds everything; an empty list gives a
// total of 0 and an empty array.
std::string Answer(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return R"({"total":)" + std::to_string(items.size()) + R"(,"items":[)" + joined + "]}";
}

std::string MailWithCode(const std::string& to, const std::string& code, const std::string& id = "m1") {
  return Answer({MailItem(to, code, id)});
}

constexpr char kNoMail[] = R"({"total":0,"count":0,"start":0,"items":[]})";

// A pause short enough that a test of many attempts takes little time.
constexpr auto kTestPause = 50ms;

// The mailbox at `url` as a run sees it before any mail came: nothing noted.
RunMailbox Unnoted(const std::string& url, const std::string& email) {
  return RunMailbox{newMailHogAPI({url, "", {}}), MailWatch({email}), kTestPause, {}};
}

// The settings of a run whose mailbox is at `url`, with no login.
MailboxSettings At(const std::string& url, std::string_view api, std::chrono::nanoseconds timeout) {
  MailboxSettings settings;
  settings.access = mailboxAccess(url, "", "");
  settings.api = std::string(api);
  settings.pollTimeout = timeout;
  settings.pollPause = kTestPause;
  return settings;
}

// Each address holds characters that mean something in a query string: "+" would decode to a
// blank, "&" would end the value and "%" would start an escape. The server hands out the code only
// when the decoded query equals the address, so wrong escaping ends in a timeout.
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
    auto mail = pollOTP(Background(), run, 2s);
    ASSERT_TRUE(mail.ok()) << email << ": query arrived as " << gotQuery;
    EXPECT_EQ(mail->code, "482913");
    EXPECT_EQ(mail->id, "m1");
    // The first look happens before any pause, so mail that is already there costs one search.
    EXPECT_EQ(mailbox.searches(), 1);
    EXPECT_EQ(gotKind, "to");
    EXPECT_EQ(gotStart, "0");
    EXPECT_EQ(gotLimit, "50");
    EXPECT_FALSE(extraKeys) << email;
  }
}

// Takes the poll through three kinds of fruitless look: an HTTP error, a body that is not JSON,
// and a readable message without a code. None of them ends the loop, so the fourth search finds
// the mail.
TEST(PollOTPTest, RetriesAfterEachPauseUntilACodeShowsUp) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int attempt) {
    switch (attempt) {
      case 1: w.status = 500; break;
      case 2: w.set_content("<html>not json</html>", "text/html"); break;
      case 3:
        // The recipient matches, here through `Raw.To`, but "welcome" holds no code, so this look
        // succeeds without finding mail.
        w.set_content(R"({"items":[{"ID":"w","Raw":{"To":["k6+admin@example.test"]},"Content":{"Body":"welcome"}}]})",
                      "application/json");
        break;
      default: w.set_content(MailWithCode("k6+admin@example.test", "135790"), "application/json");
    }
  });
  RunMailbox run = Unnoted(mailbox.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 5s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "135790");
  EXPECT_EQ(mailbox.searches(), 4);
  // The limit is 5 s away, so no pause is shortened: three sleeps of at least 50 ms make at least
  // 150 ms.
  EXPECT_GE(took, 3 * kTestPause) << "three pauses between the four searches";
}

// Failures other than a refused login are swallowed by the poll, so even "not a url" is tried
// until the limit and reported as a plain timeout; noteMailbox ends at once on the same URL. With
// a timeout of zero or less the loop's first check already fails, so nothing is sent.
TEST(PollOTPTest, GivesUpAfterItsOwnLimit) {
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 500; });
  const struct {
    std::string mailhog;
    std::chrono::nanoseconds timeout;
    std::string want;
    // For the 1 s row the upper bound is 1 s / 50 ms + 1 = 21 searches; the lower bound of 3
    // leaves room for a slow machine.
    int64_t minSearches, maxSearches;
  } cases[] = {
      // At most one search a pause, and the first at once.
      {failing.url(), 1s, "OTP not seen within 1s", 3, 1s / kTestPause + 1},
      {"not a url", 700ms, "OTP not seen within 700ms", 0, 0},
      {failing.url(), 0s, "OTP not seen within 0s", 0, 0},
      {failing.url(), -5s, "OTP not seen within -5s", 0, 0},
  };
  for (const auto& c : cases) {
    RunMailbox run = Unnoted(c.mailhog, "k6+admin@example.test");
    // The rows share one server whose count keeps growing, so each row measures the difference.
    const int before = failing.searches();
    const auto start = Clock::now();
    auto mail = pollOTP(Background(), run, c.timeout);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(mail.ok()) << c.want;
    EXPECT_EQ(mail.error().Message(), c.want);
    // The clamp to zero lets the row with -5 s use the same bounds as the others.
    EXPECT_GE(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s)) << c.want;
    // The number of searches shows that the poll stopped at its limit; the
    // time only shows that it did not go on until the run's deadline.
    EXPECT_LT(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s) + 10s) << c.want;
    const int64_t searches = failing.searches() - before;
    EXPECT_GE(searches, c.minSearches) << c.want;
    EXPECT_LE(searches, c.maxSearches) << c.want;
  }
}

// The server answers after 4 s while the poll has 500 ms. Each attempt runs under a context that
// ends at the poll's limit, so the request is cut off there, and the check before the next attempt
// ends the loop.
TEST(PollOTPTest, ASilentMailboxCannotHoldThePollPastItsLimit) {
  FakeMailbox silent([](const httplib::Request&, httplib::Response& w, int) {
    std::this_thread::sleep_for(4s);
    w.set_content(MailWithCode("k6+admin@example.test", "482913"), "application/json");
  });
  RunMailbox run = Unnoted(silent.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 500ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().Message(), "OTP not seen within 500ms");
  EXPECT_GE(took, 500ms);
  // The bound has to stay below the server's 4 s, or a poll that waited for the answer would pass.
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
    run.pollPause = 300ms;  // the search bounds count attempts 300 ms apart
    run.runTimeoutName = "-timeout 5s";
    const int before = failing.searches();
    // Before the deadline is set, so that the lower bound below holds.
    const auto start = Clock::now();
    auto [ctx, cancel] = context::WithTimeout(Background(), c.deadline);
    auto mail = pollOTP(ctx, run, 60s);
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

// A 401 becomes ErrMailboxLoginRefused, the one search failure that pollOTP returns as an error
// instead of trying again, so a single search is made although 5 s are allowed.
TEST(PollOTPTest, ARefusedLoginEndsThePollAtOnce) {
  FakeMailbox refusing([](const httplib::Request&, httplib::Response& w, int) { w.status = 401; });
  RunMailbox run = Unnoted(refusing.url(), "k6+admin@example.test");
  auto mail = pollOTP(Background(), run, 5s);
  ASSERT_FALSE(mail.ok());
  EXPECT_TRUE(errors::Is(mail.error(), ErrMailboxLoginRefused));
  EXPECT_EQ(refusing.searches(), 1);
}

// The same RunMailbox goes through both polls, so what noteMailbox noted has to last: the first
// poll sees the old message alone and times out, the second sees both and returns the new one's
// code.
TEST(NoteMailboxTest, NotesWhatIsThereSoThatOnlyNewMailCounts) {
  const std::string email = "k6+admin@example.test";
  // Set by the test and read by the server's handler, hence atomic.
  std::atomic<bool> fresh{false};
  FakeMailbox mailbox([&](const httplib::Request&, httplib::Response& w, int) {
    const std::string old = MailItem(email, "111111", "old");
    // The old message stays in the answer beside the new one, so the poll has to skip it rather
    // than just take whatever is there.
    w.set_content(fresh ? Answer({MailItem(email, "222222", "new"), old}) : Answer({old}), "application/json");
  });
  auto run = noteMailbox(Background(), At(mailbox.url(), kMailboxAuto, 2s), {email});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->api->Name(), "MailHog");
  EXPECT_EQ(mailbox.infos(), 1);
  EXPECT_EQ(mailbox.searches(), 1);
  // The old code is never taken, however long the poll looks.
  auto stale = pollOTP(Background(), *run, 700ms);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "OTP not seen within 700ms");
  fresh = true;
  auto mail = pollOTP(Background(), *run, 2s);
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "222222");
}

TEST(NoteMailboxTest, PicksTheAPIThatAnswersAndSendsTheLogin) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int) { w.set_content(kNoMail, "application/json"); });
  const std::string url = mailbox.url();
  const std::string withUser = "http://k6%3Aops:pa%40ss@" + url.substr(std::string("http://").size());
  const struct {
    std::string url, user, password;
    int infoStatus;
    std::string wantAPI;
    std::string wantAuthorization;  // as the /api/v1/info request carried it
  } cases[] = {
      {url, "", "", 404, "MailHog", ""},
      {url, "", "", 200, "Mailpit", ""},
      {url, "u", "p", 404, "MailHog", "Basic dTpw"},
      // "k6:ops" and "pa@ss" from the URL, decoded.
      {withUser, "", "", 404, "MailHog", "Basic azY6b3BzOnBhQHNz"},
      {withUser, "u", "p", 404, "MailHog", "Basic dTpw"},
  };
  for (const auto& c : cases) {
    MailboxSettings settings = At(c.url, kMailboxAuto, 2s);
    settings.access = mailboxAccess(c.url, c.user, c.password);
    mailbox.SetInfoStatus(c.infoStatus);
    auto run = noteMailbox(Background(), settings, {"k6@example.test"});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->api->Name(), c.wantAPI) << c.url;
    EXPECT_EQ(mailbox.authorization(), c.wantAuthorization) << c.url;
  }
  // A named API is not asked for.
  const int infos = mailbox.infos();
  auto run = noteMailbox(Background(), At(url, kMailboxMailHog, 2s), {"k6@example.test"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(mailbox.infos(), infos);
}

// What the mailbox did is what the error says: an answer as such, "no
// answer" only when none came; an answer that asking again cannot mend ends
// the reading at once, any other is asked again until the limit.
TEST(NoteMailboxTest, FailuresBeforeTheRegistration) {
  auto answering = [](int status, const char* body) {
    return [status, body](const httplib::Request&, httplib::Response& w, int) {
      w.status = status;
      w.set_content(body, "text/plain");
    };
  };
  FakeMailbox refusing(answering(401, ""));
  FakeMailbox failing(answering(503, "busy"));
  FakeMailbox gone(answering(404, "no such route"));
  FakeMailbox limiting(answering(429, "slow down"));
  FakeMailbox unreadable(answering(200, "<html>"));
  FakeMailbox forbidding(answering(200, "{}"));
  forbidding.SetInfoStatus(403);
  FakeMailbox bloated(answering(200, "{}"));
  bloated.SetInfoStatus(200);
  bloated.SetInfoPadding(70000);
  const struct {
    const char* name;
    FakeMailbox* mailbox;  // null: the url below
    std::string url;
    std::chrono::nanoseconds timeout;
    std::string want;
    bool prefix;
    int minRequests, maxRequests;  // searches and info requests
  } cases[] = {
      {"refused login", &refusing, "", 1s, "the mailbox refused the login (HTTP 401)", false, 2, 2},
      {"4xx", &gone, "", 1s, "HTTP 404: no such route", false, 2, 2},
      {"4xx from the info", &forbidding, "", 1s, "GET /api/v1/info answered HTTP 403: neither MailHog nor Mailpit",
       false, 1, 1},
      {"info over its cap until the limit", &bloated, "", 1s,
       "GET /api/v1/info answered HTTP 200 with more than 65536 bytes: neither MailHog nor Mailpit", false, 2, 8},
      {"5xx until the limit", &failing, "", 1s, "HTTP 503: busy", false, 4, 8},
      {"429 until the limit", &limiting, "", 1s, "HTTP 429: slow down", false, 4, 8},
      {"unreadable until the limit", &unreadable, "", 1s, "unreadable answer (HTTP 200): parse error at line 1", true,
       4, 8},
      {"5xx, limit 0", &failing, "", 0s, "HTTP 503: busy", false, 2, 2},
      {"5xx, limit below 0", &failing, "", -5s, "HTTP 503: busy", false, 2, 2},
      {"closed port", nullptr, "http://127.0.0.1:1", 1s,
       "no answer within 1s: Get \"http://127.0.0.1:1/api/v1/info\": ", true, 0, 0},
      {"closed port, limit 0", nullptr, "http://127.0.0.1:1", 0s,
       "no answer within 0s: Get \"http://127.0.0.1:1/api/v1/info\": ", true, 0, 0},
      {"no URL", nullptr, "not a url", 30s, "parse \"not a url/api/v1/info\": ", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.mailbox != nullptr ? c.mailbox->url() : c.url;
    const int before = c.mailbox != nullptr ? c.mailbox->searches() + c.mailbox->infos() : 0;
    const auto start = Clock::now();
    // The request bounds below count attempts 300 ms apart.
    MailboxSettings settings = At(url, kMailboxAuto, c.timeout);
    settings.pollPause = 300ms;
    auto run = noteMailbox(Background(), settings, {"k6@example.test"});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(run.ok());
    if (c.prefix) {
      EXPECT_THAT(run.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(run.error().Message(), c.want);
    }
    if (c.mailbox != nullptr) {
      const int requests = c.mailbox->searches() + c.mailbox->infos() - before;
      EXPECT_GE(requests, c.minRequests);
      EXPECT_LE(requests, c.maxRequests);
    }
    if (c.maxRequests > 2) {
      EXPECT_GE(took, c.timeout) << "tried again until the limit";
    }
    if (c.timeout == 30s) {
      EXPECT_LT(took, 10s) << "a URL that makes no request was tried again";
    }
  }
}

// A mailbox that quotes the login back, in a refusal, in an answer the
// decoder cannot read, or in a redirect elsewhere: the settings' secrets
// never reach the error.
TEST(NoteMailboxTest, SecretsQuotedBackAreMasked) {
  const std::string basic = "azZtYWlsOk1ieFB3LVNla3IzdA==";  // k6mail:MbxPw-Sekr3t
  auto quoting = [](int status, bool redirect) {
    return [status, redirect](const httplib::Request& r, httplib::Response& w, int) {
      w.status = status;
      const std::string login = r.get_header_value("Authorization");
      if (redirect) {
        w.set_header("Location", "http://127.0.0.1:1/?pw=MbxPw-Sekr3t");
      } else {
        w.set_content("{\"Authorization\": \"" + login + "\" MbxPw-Sekr3t", "text/plain");
      }
    };
  };
  FakeMailbox refusing(quoting(400, false));
  FakeMailbox unreadable(quoting(200, false));
  FakeMailbox redirecting(quoting(302, true));
  const struct {
    FakeMailbox* mailbox;
    const char* starts;
  } cases[] = {
      {&refusing, "HTTP 400: {\"Authorization\": \"Basic ******\" ******"},
      {&unreadable, "unreadable answer (HTTP 200): "},
      {&redirecting, "no answer within 0s: Get \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    MailboxSettings settings = At(c.mailbox->url(), kMailboxMailHog, 0s);
    settings.access = mailboxAccess(c.mailbox->url(), "k6mail", "MbxPw-Sekr3t");
    settings.access.masker = text::Masker({"MbxPw-Sekr3t", basic});
    auto run = noteMailbox(Background(), settings, {"k6@example.test"});
    ASSERT_FALSE(run.ok());
    EXPECT_THAT(run.error().Message(), StartsWith(c.starts));
    EXPECT_THAT(run.error().Message(), HasSubstr("******"));
    EXPECT_THAT(run.error().Message(), Not(HasSubstr("Sekr3t")));
    EXPECT_THAT(run.error().Message(), Not(HasSubstr(basic)));
    EXPECT_TRUE(mailboxAnswered(run.error()) || c.mailbox == &redirecting) << "the answer's facts stay";
  }
}

// An answer whose head came but whose body broke off is no answer, even
// where the part that came would parse.
TEST(NoteMailboxTest, AnAnswerCutOffIsNoAnswer) {
  for (const std::string& body : {std::string(), std::string(kNoMail)}) {
    SCOPED_TRACE(body);
    httptest::RawResponder cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size() + 100) + "\r\n\r\n" + body);
    auto run = noteMailbox(Background(), At(cut.url(), kMailboxMailHog, 0s), {"k6@example.test"});
    ASSERT_FALSE(run.ok());
    EXPECT_THAT(run.error().Message(), StartsWith("no answer within 0s: Get \"" + cut.url() + "/api/v2/search?"));
    EXPECT_FALSE(mailboxAnswered(run.error()));
  }
}

// A limit of zero or less reads the mailbox all the same, once, for as long
// as that takes within the run's deadline; the poll then gives up at once.
TEST(NoteMailboxTest, ALimitOfZeroReadsOnceAndThePollGivesUpAtOnce) {
  // The answer takes 300 ms, longer than either timeout, so noting succeeds only because its
  // single attempt runs under the caller's context and not under the limit.
  FakeMailbox slow([](const httplib::Request&, httplib::Response& w, int) {
    std::this_thread::sleep_for(300ms);
    w.set_content(kNoMail, "application/json");
  });
  for (auto timeout : {0s, -1s}) {
    const int before = slow.searches();
    auto run = noteMailbox(Background(), At(slow.url(), kMailboxMailHog, timeout), {"k6@example.test"});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    // The API is named, so the one attempt is one search with no info request before it.
    EXPECT_EQ(slow.searches() - before, 1);
    auto mail = pollOTP(Background(), *run, timeout);
    ASSERT_FALSE(mail.ok());
    EXPECT_EQ(mail.error().Message(), "OTP not seen within " + format::Duration(timeout));
    EXPECT_EQ(slow.searches() - before, 1) << "the poll asked the mailbox";
  }
}

// The run's deadline ends the reading when it comes before the limit, and
// names itself in the error.
TEST(NoteMailboxTest, TheRunDeadlineEndsTheReading) {
  MailboxSettings settings = At("http://127.0.0.1:1", kMailboxMailHog, 60s);
  settings.runTimeoutName = "60s, the default of -timeout";
  const auto start = Clock::now();  // before the deadline is set: the lower bound below holds
  auto [ctx, cancel] = context::WithTimeout(Background(), 700ms);
  auto run = noteMailbox(ctx, settings, {"k6@example.test"});
  const auto took = Clock::now() - start;
  cancel();
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error().Message(), StartsWith("no answer before the run's deadline (60s, the default of -timeout): Get "));
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 30s) << "the deadline, not the 60 s limit";
}

// The largest count that fits is INT64_MAX / 1000000000 = 9223372036 seconds; anything above it is
// held at the maximum, and the negative side works the same way. Values between, such as 10 and
// -5, are simply multiplied.
TEST(SecondsToDurationTest, HoldsAtTheLimits) {
  EXPECT_EQ(secondsToDuration(10), 10s);
  EXPECT_EQ(secondsToDuration(-5), -5s);
  EXPECT_EQ(secondsToDuration(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(secondsToDuration(INT64_MIN), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace brimwell::cmd
