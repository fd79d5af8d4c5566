// brimwell takes the code mailed for its own registration, and no other,
// from either mail catcher: the stand-in MailHog of brimwell-peers and a real
// Mailpit (started by the test command, BRIMWELL_TEST_MAILPIT_*), each with
// and without a login. The service mails the code 800 ms after answering,
// as a mailer with a queue does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/cli/brimwell_run.hpp"
#include "tools/peers/basic_auth.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;

struct Backend {
  const char* name;
  bool mailpit;
  bool login;
};

std::ostream& operator<<(std::ostream& os, const Backend& b) { return os << b.name; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A fresh address per run, so that runs sharing one Mailpit never meet.
std::string FreshAddress() {
  static std::atomic<int> n{0};
  return "k6-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.test";
}

constexpr char kStandInUser[] = "k6-mail";
constexpr char kStandInPassword[] = "stand-in-Pw-9";

// One backend's mailbox and the peers that mail to it.
class Catcher {
 public:
  explicit Catcher(const Backend& b) : b_(b) {
    std::vector<std::string> args;
    if (b.mailpit) {
      url_ = Env(b.login ? "BRIMWELL_TEST_MAILPIT_LOGIN_URL" : "BRIMWELL_TEST_MAILPIT_URL");
      args = {"--smtp", Env(b.login ? "BRIMWELL_TEST_MAILPIT_LOGIN_SMTP" : "BRIMWELL_TEST_MAILPIT_SMTP")};
      if (b.login) user_ = Env("BRIMWELL_TEST_MAILPIT_USER"), password_ = Env("BRIMWELL_TEST_MAILPIT_PASSWORD");
    } else if (b.login) {
      auth_file_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/brimwell-mail-auth-" +
                   std::to_string(getpid()) + "-" + b.name;
      auto hash = peers::HashPassword(kStandInPassword);
      if (hash.ok()) std::ofstream(auth_file_) << kStandInUser << ":" << *hash << "\n";
      args = {"--auth-file", auth_file_};
      user_ = kStandInUser, password_ = kStandInPassword;
    }
    peers_ = std::make_unique<PeersProcess>(args);
    if (!b.mailpit) url_ = peers_->mail_url();
  }
  ~Catcher() {
    if (!auth_file_.empty()) unlink(auth_file_.c_str());
  }

  bool ok() const { return peers_->ok() && !url_.empty() && (!b_.login || !password_.empty()); }
  PeersProcess& peers() { return *peers_; }
  const std::string& url() const { return url_; }
  const std::string& password() const { return password_; }

  // A dry run for `email` against this mailbox, its login in the options.
  Outcome Run(const std::string& email, const std::vector<std::string>& more = {},
              milliseconds limit = milliseconds(30000)) {
    return RunBrimwell(Args(email, more), LoginEnv(), limit);
  }

  // Run's dry run, started.
  std::unique_ptr<Process> Start(const std::string& email, const std::vector<std::string>& more = {}) {
    return StartBrimwell(Args(email, more), LoginEnv());
  }

  // Mails `size` bytes of text to `to` through the peers, as the service mails.
  bool MailLarge(const std::string& to, size_t size) {
    httplib::Client control(peers_->api_url());
    auto sent = control.Post("/_mail", nlohmann::json{{"to", to}, {"size", size}}.dump(), "application/json");
    return sent && sent->status == 200;
  }

  // The messages whose recipients contain `email`, as the mailbox counts them.
  int CountTo(const std::string& email) {
    httplib::Client client(url_);
    if (b_.login) client.set_basic_auth(user_, password_);
    if (b_.mailpit) {
      auto res = client.Get("/api/v1/search", httplib::Params{{"query", "to:\"" + email + "\""}}, {});
      if (!res || res->status != 200) return -1;
      return nlohmann::json::parse(res->body).value("messages_count", -1);
    }
    auto res = client.Get("/api/v2/search", httplib::Params{{"kind", "to"}, {"query", email}}, {});
    if (!res || res->status != 200) return -1;
    return nlohmann::json::parse(res->body).value("total", -1);
  }

  // A registration for `email` made straight at the service, which mails its code.
  bool RegisterDirectly(const std::string& email) {
    httplib::Client client(peers_->api_url());
    const nlohmann::json body = {{"email", email},
                                 {"password", "Pw-12345"},
                                 {"invite_code", "R4VASTON"},
                                 {"tenant_slug", "k6-tenant"}};
    auto res = client.Post("/api/v1/auth/register", body.dump(), "application/json");
    return res && res->status == 200;
  }

 private:
  std::vector<std::string> Args(const std::string& email, const std::vector<std::string>& more) const {
    std::vector<std::string> args = PeerArgs(*peers_, email);
    args.insert(args.end(), {"-mailhog", url_, "-dry-run", "-otp-timeout", "5"});
    if (b_.login) args.insert(args.end(), {"-mailbox-user", user_});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::vector<std::string> LoginEnv() const {
    return b_.login ? std::vector<std::string>{"MAILBOX_PASSWORD=" + password_} : std::vector<std::string>{};
  }

  Backend b_;
  std::string url_, user_, password_, auth_file_;
  std::unique_ptr<PeersProcess> peers_;
};

const char kConfirmed[] = "[brimwell] registration confirmed; admin uid=";

class MailboxRunTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    catcher_ = std::make_unique<Catcher>(GetParam());
    ASSERT_TRUE(catcher_->ok()) << "no mailbox for " << GetParam().name
                                << " (the test command sets BRIMWELL_TEST_MAILPIT_*): " << catcher_->peers().Log();
  }

  void ExpectOwnCode(const Outcome& o) {
    ASSERT_FALSE(o.timed_out) << o.Describe();
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, HasSubstr(kConfirmed)) << o.Describe();
    if (GetParam().login) {
      EXPECT_THAT(o.err + o.out, ::testing::Not(HasSubstr(catcher_->password())));
    }
  }

  void MailLate(const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json mail = {{"delay_ms", 800}};
    mail.update(more);
    ASSERT_TRUE(catcher_->peers().SetFaults({{"mail", mail}}));
  }

  std::unique_ptr<Catcher> catcher_;
};

TEST_P(MailboxRunTest, TheSameAddressTwiceWithTheMailLate) {
  const std::string email = FreshAddress();
  MailLate();
  ExpectOwnCode(catcher_->Run(email));
  // The first run's mail is still there; the second run waits for its own.
  ExpectOwnCode(catcher_->Run(email));
  EXPECT_EQ(catcher_->peers().Stats()["confirmed"], 2);
}

TEST_P(MailboxRunTest, BesideAContainingAddresssFreshMail) {
  const std::string email = FreshAddress();
  MailLate({{"also", {"x" + email}}});
  ExpectOwnCode(catcher_->Run(email));
}

TEST_P(MailboxRunTest, SevenOlderMailsForTheAddress) {
  const std::string email = FreshAddress();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(catcher_->RegisterDirectly(email));
  ASSERT_EQ(catcher_->CountTo(email), 7);
  MailLate();
  ExpectOwnCode(catcher_->Run(email));
}

TEST_P(MailboxRunTest, TwoNewCodesForOneAddressEndTheRunClearly) {
  const std::string email = FreshAddress();
  // Another registration of the same address, mailed together with this one's.
  ASSERT_TRUE(catcher_->peers().SetFaults({{"mail", {{"also", {email}}}}}));
  Outcome o = catcher_->Run(email);
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(LastMessage(o.err), "[brimwell] poll OTP: two new codes for " + email + ": another run uses the same address");
  EXPECT_EQ(catcher_->peers().Stats()["confirm"], 0) << "a code was guessed";
}

TEST_P(MailboxRunTest, DeletesTheCodesMailOnlyWhenAsked) {
  const std::string kept = FreshAddress();
  ExpectOwnCode(catcher_->Run(kept));
  EXPECT_EQ(catcher_->CountTo(kept), 1);

  const std::string tidy = FreshAddress();
  ASSERT_TRUE(catcher_->RegisterDirectly(tidy));  // an older mail, which stays
  Outcome o = catcher_->Run(tidy, {"-mailbox-delete"});
  ExpectOwnCode(o);
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("warning")));
  EXPECT_EQ(catcher_->CountTo(tidy), 1);
}

TEST_P(MailboxRunTest, AMailboxThatCannotBeReadStopsTheRunBeforeRegistering) {
  // The other catcher's API: its search is not there, which asking again
  // cannot mend, so the run ends at once, long before its limit.
  const std::string other = GetParam().mailpit ? "mailhog" : "mailpit";
  const auto started = Clock::now();
  Outcome o = catcher_->Run(FreshAddress(), {"-mailbox-api", other, "-otp-timeout", "30"});
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(LastMessage(o.err),
            GetParam().mailpit ? "[brimwell] mailbox: HTTP 404: File not found" : "[brimwell] mailbox: HTTP 404");
  EXPECT_LT(o.ended - started, milliseconds(20000)) << "asked again until the limit";
  EXPECT_EQ(catcher_->peers().Stats()["register"], 0);
}

TEST_P(MailboxRunTest, TheLogin) {
  if (!GetParam().login) {
    // A mailbox without a login takes none and ignores one sent.
    ExpectOwnCode(catcher_->Run(FreshAddress(), {"-mailbox-user", "someone", "-mailbox-password", "anything"}));
    return;
  }
  Outcome refused = catcher_->Run(FreshAddress(), {"-mailbox-password", "wrong-Pw-1"});
  ASSERT_FALSE(refused.timed_out) << refused.Describe();
  EXPECT_EQ(refused.exit_code(), 1) << refused.Describe();
  EXPECT_EQ(LastMessage(refused.err), "[brimwell] mailbox: the mailbox refused the login (HTTP 401)");
  EXPECT_THAT(refused.err, ::testing::Not(HasSubstr("wrong-Pw-1")));
  EXPECT_EQ(catcher_->peers().Stats()["register"], 0);

  // The login as user information in the URL, percent-encoded there.
  const std::string url = catcher_->url();
  std::string user = std::string(GetParam().mailpit ? Env("BRIMWELL_TEST_MAILPIT_USER") : kStandInUser);
  const std::string withLogin = "http://" + user + ":" + catcher_->password() + "@" + url.substr(7);
  Outcome o = RunBrimwell([&] {
    std::vector<std::string> args = PeerArgs(catcher_->peers(), FreshAddress());
    args.insert(args.end(), {"-mailhog", withLogin, "-dry-run", "-otp-timeout", "5"});
    return args;
  }());
  ExpectOwnCode(o);
}

// Many accounts in a domain that already holds mail, some of it for the same
// addresses and deeper than the first page the run reads: every account
// takes its own code, or its confirm would fail.
TEST_P(MailboxRunTest, ManyAccountsBesideTheirDomainsOlderMail) {
  const std::string base = FreshAddress();
  const size_t at = base.find('@');
  auto address = [&](const std::string& n) { return base.substr(0, at) + "-" + n + base.substr(at); };
  for (const char* n : {"1", "2"}) ASSERT_TRUE(catcher_->RegisterDirectly(address(n)));
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(catcher_->RegisterDirectly(FreshAddress()));
  MailLate();
  // Sixty deliveries on a loaded machine may take longer than one code's usual
  // wait: the limit here bounds a stuck run, not a slow one.
  Outcome o = catcher_->Run(address("{n}"), {"-count", "60", "-output", "json", "-otp-timeout", "25"});
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] registered 60/60 \xc2\xb7 confirmed 60/60")) << o.Describe();
  EXPECT_EQ(catcher_->peers().Stats()["confirmed"], 60);
}

// One mail too large to read, to one address of a domain of its own: runs
// for another address and for many in that domain take their codes, and so
// does a run for that address, each warning once about the large mail
// where it meets it. A search that carries the texts (MailHog) meets it in
// every search of the domain; a catcher that gives each text apart
// (Mailpit) only where it is to the run's own address.
TEST_P(MailboxRunTest, OneMailTooLargeToReadBlocksNoOther) {
  constexpr size_t kLarge = 5u << 20;  // over both the page's and the message's cap
  const std::string domain = "poisoned-" + std::to_string(getpid()) + "-" + GetParam().name + ".test";
  const std::string victim = "victim@" + domain;
  ASSERT_TRUE(catcher_->MailLarge(victim, kLarge));
  for (int i = 0; i < 100 && catcher_->CountTo(victim) != 1; ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(catcher_->CountTo(victim), 1);

  const struct {
    const char* name;
    std::string email;
    std::vector<std::string> more;
    bool warnsInSearch, warnsInFetch;
  } runs[] = {
      {"another address", "other@" + domain, {}, false, false},
      {"many in the domain", "k6-{n}@" + domain, {"-count", "3", "-output", "json"}, true, false},
      {"the address itself", victim, {}, true, false},
  };
  // Reading a page of several megabytes, and again in halves, is slow on a
  // loaded machine under the sanitizers; the waits here bound a stuck run,
  // not a slow one (the option given last wins).
  const std::vector<std::string> patient = {"-otp-timeout", "60"};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> more = r.more;
    more.insert(more.end(), patient.begin(), patient.end());
    Outcome o = catcher_->Run(r.email, more, milliseconds(120000));
    ASSERT_FALSE(o.timed_out) << o.Describe();
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    size_t warnings = 0;
    for (const std::string& line : Lines(o.err)) {
      if (line.find("[brimwell] warning: mailbox: skipped message ") != 0) continue;
      ++warnings;
      EXPECT_THAT(line, ::testing::EndsWith(GetParam().mailpit ? ": larger than 524288 bytes"
                                                               : ": larger than 2097152 bytes"));
    }
    EXPECT_EQ(warnings, (GetParam().mailpit ? r.warnsInFetch : r.warnsInSearch) ? 1u : 0u) << o.Describe();
  }

  // A large mail that comes during the run, just before the code's (the
  // service sends both, in that order): a catcher that gives each text
  // apart is asked for it, and it is skipped too.
  const std::string late = "late@" + domain;
  MailLate({{"large_first", kLarge}});
  Outcome o = catcher_->Run(late, patient, milliseconds(120000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string warning = "[brimwell] warning: mailbox: skipped message ";
  size_t warnings = 0;
  for (size_t at = o.err.find(warning); at != std::string::npos; at = o.err.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << o.Describe();
}

INSTANTIATE_TEST_SUITE_P(Catchers, MailboxRunTest,
                         ::testing::Values(Backend{"mailhog", false, false}, Backend{"mailhog_login", false, true},
                                           Backend{"mailpit", true, false}, Backend{"mailpit_login", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::cli_test
