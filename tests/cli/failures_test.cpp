// brimwell against misbehaving peers: every failure ends with status 1 and
// one message naming the step, never a crash, a hang or an export line; the
// answers that the service may legitimately give still succeed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
  const char* name;
  const char* faults;              // POST /_faults body, or empty
  std::vector<std::string> args;   // after the peer arguments; "{closed}" is a dead URL
  int status;
  std::string message;             // the last message: exact, or its start when prefix
  bool prefix = false;
  std::string also_on_stderr = {};
  // The requests the peers counted: registrations exactly, and searches of
  // the mailbox within [min, max]; -1 leaves one unchecked.
  int registers = -1;
  int min_searches = -1, max_searches = -1;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const char kPollTimeout[] = "[brimwell] poll OTP: OTP not seen within 1s";

const Case kCases[] = {
    // register
    {"register_http_400", R"({"register":{"status":400,"body":"  invite window closed \n"}})", {}, 1,
     "[brimwell] register: HTTP 400: invite window closed"},
    {"register_5xx_html", R"({"register":{"preset":"html","status":502}})", {}, 1,
     "[brimwell] register: HTTP 502: <!DOCTYPE html>", true},
    {"register_wrong_invite", "", {"-invite", "NOPE-NOPE"}, 1,
     "[brimwell] register: non-success code=102401 message=invalid invite code"},
    {"register_unknown_tenant", "", {"-tenant", "other"}, 1,
     "[brimwell] register: non-success code=102404 message=tenant not found"},
    {"register_non_success", R"({"register":{"preset":"non_success"}})", {}, 1,
     "[brimwell] register: non-success code=100500 message=internal error"},
    {"register_without_code", R"({"register":{"body":"{\"message\":\"maintenance\"}"}})", {}, 1,
     "[brimwell] register: non-success code=0 message=maintenance"},
    {"register_html", R"({"register":{"preset":"html"}})", {}, 1, "[brimwell] register: decode envelope: ", true,
     "(body=<!DOCTYPE html>"},
    {"register_empty_body", R"({"register":{"preset":"empty"}})", {}, 1, "[brimwell] register: decode envelope: ",
     true, "(body=)"},
    {"register_not_json", R"({"register":{"preset":"not_json"}})", {}, 1, "[brimwell] register: decode envelope: ",
     true, "(body=service temporarily unavailable)"},
    {"register_invalid_utf8", R"({"register":{"preset":"invalid_utf8"}})", {}, 1,
     "[brimwell] register: non-success code=100500 message= (body={\"code\":100500,\"message\":\"bad \\xff\\xfe "
     "bytes\",\"data\":null})",
     false},
    {"register_huge_body", R"({"register":{"preset":"huge"}})", {}, 1, "[brimwell] register: ", true},
    {"register_wrong_types", R"({"register":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] register: decode register data: ", true},
    {"register_data_missing", R"({"register":{"preset":"data_missing"}})", {}, 1,
     "[brimwell] register: decode register data: ", true},
    // "data": null reads as an empty challenge; nothing was mailed, so the poll gives up.
    {"register_data_null", R"({"register":{"preset":"data_null"}})", {}, 1, kPollTimeout, false,
     "[brimwell] challenge_id= uid=\n"},
    {"register_refused", "", {"-base", "{closed}"}, 1, "[brimwell] register: ", true},
    {"base_not_a_url", "", {"-base", "not a url"}, 1, "[brimwell] register: ", true},
    // mailbox: one that cannot be read ends the run before the registration,
    // saying what it answered; "no answer" only where none came
    {"mail_never_arrives", R"({"mail":{"drop":true}})", {}, 1, kPollTimeout, false, {}, 1, 2, 5},
    {"mailbox_500", R"({"search":{"status":500,"body":"oops"}})", {}, 1, "[brimwell] mailbox: HTTP 500: oops", false,
     {}, 0, 2, 4},
    {"mailbox_429", R"({"search":{"status":429,"body":"slow down"}})", {}, 1, "[brimwell] mailbox: HTTP 429: slow down",
     false, {}, 0, 2, 4},
    // A 4xx (but 401 and 429) is final at once: asking again cannot mend it.
    {"mailbox_403", R"({"search":{"status":403,"body":"  forbidden\n"}})", {}, 1,
     "[brimwell] mailbox: HTTP 403: forbidden", false, {}, 0, 1, 1},
    {"mailbox_api_named_wrongly", "", {"-mailbox-api", "mailpit"}, 1, "[brimwell] mailbox: HTTP 404", false, {}, 0,
     0, 0},
    {"mailbox_not_json", R"({"search":{"preset":"not_json"}})", {}, 1,
     "[brimwell] mailbox: unreadable answer (HTTP 200): parse error at line 1, column 1: syntax error while parsing "
     "value - invalid literal; last read: 's'",
     false, {}, 0, 2, 4},
    {"mailbox_invalid_utf8", R"({"search":{"preset":"invalid_utf8"}})", {}, 1,
     "[brimwell] mailbox: unreadable answer (HTTP 200): ", true, {}, 0, 2, 4},
    {"mailbox_wrong_types", R"({"search":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] mailbox: unreadable answer (HTTP 200): cannot decode ", true, {}, 0, 2, 4},
    {"mailhog_refused", "", {"-mailhog", "{closed}"}, 1,
     "[brimwell] mailbox: no answer within 1s: Get \"{closed}/api/v1/info\": ", true, {}, 0},
    {"mailhog_not_a_url", "", {"-mailhog", "not a url"}, 1, "[brimwell] mailbox: parse \"not a url/api/v1/info\": ",
     true, {}, 0},
    // A limit of 0 or less: the mailbox is read once all the same, the run
    // registers, and the poll gives up at once.
    {"otp_timeout_0", "", {"-otp-timeout", "0"}, 1, "[brimwell] poll OTP: OTP not seen within 0s", false, {}, 1, 1, 1},
    {"otp_timeout_negative", "", {"-otp-timeout=-1"}, 1, "[brimwell] poll OTP: OTP not seen within -1s", false, {}, 1,
     1, 1},
    {"otp_timeout_0_mailbox_500", R"({"search":{"status":500,"body":"oops"}})", {"-otp-timeout", "0"}, 1,
     "[brimwell] mailbox: HTTP 500: oops", false, {}, 0, 1, 1},
    // the run's deadline ends the mailbox waits when it comes before their own limit
    {"mail_never_arrives_before_the_deadline", R"({"mail":{"drop":true}})", {"-otp-timeout", "60", "-timeout", "2s"},
     1, "[brimwell] poll OTP: OTP not seen before the run's deadline (-timeout 2s)"},
    {"mailbox_silent_until_the_deadline", R"({"search":{"delay_ms":30000}})",
     {"-otp-timeout", "60", "-timeout", "1500ms"}, 1,
     "[brimwell] mailbox: no answer before the run's deadline (-timeout 1500ms): Get ", true, {}, 0},
    // confirm
    {"confirm_http_500", R"({"confirm":{"status":500,"body":"boom"}})", {}, 1,
     "[brimwell] register/confirm: HTTP 500: boom"},
    {"confirm_non_success", R"({"confirm":{"preset":"non_success"}})", {}, 1,
     "[brimwell] register/confirm: non-success code=100500 message=internal error"},
    {"confirm_html", R"({"confirm":{"preset":"html"}})", {}, 1, "[brimwell] register/confirm: decode envelope: ",
     true},
    {"confirm_wrong_types", R"({"confirm":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] register/confirm: decode envelope: ", true},
    // answers that are odd but fine
    {"confirm_201_without_data", R"({"confirm":{"status":201,"body":"{\"code\":102000}"}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"mail_arrives_late", R"({"mail":{"delay_ms":800}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"mailbox_recovers", R"({"search":{"status":503,"times":2}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"slow_service", R"({"register":{"delay_ms":300},"confirm":{"delay_ms":300}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
};

class FailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(FailureTest, EndsWithOneClearMessage) {
  const Case& c = GetParam();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  if (*c.faults) {
    ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(c.faults)));
  }
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "1"});
  const std::string closed = ClosedURL();
  for (const auto& a : c.args) args.push_back(a == "{closed}" ? closed : a);

  auto started = Clock::now();
  Outcome o = RunBrimwell(args);
  ASSERT_FALSE(o.timed_out) << o.Describe();
  ASSERT_EQ(o.exit_code(), c.status) << o.Describe();
  std::string last = LastMessage(o.err);
  std::string message = c.message;
  if (size_t at = message.find("{closed}"); at != std::string::npos) message.replace(at, 8, closed);
  if (c.prefix) {
    EXPECT_THAT(last, StartsWith(message)) << o.Describe();
  } else {
    EXPECT_EQ(last, message) << o.Describe();
  }
  // The run says what it is about to do before it reads the mailbox.
  EXPECT_THAT(o.err, StartsWith("[brimwell] registering admin k6-admin@example.test @ "));
  if (!c.also_on_stderr.empty()) {
    EXPECT_THAT(o.err, HasSubstr(c.also_on_stderr));
  }

  if (c.status == 0) {
    EXPECT_THAT(o.out, StartsWith("export ADMIN_EMAIL=k6-admin@example.test\n"));
  } else {
    EXPECT_EQ(o.out.find("export "), std::string::npos) << "a failed run wrote export lines";
  }
  nlohmann::json stats = peers.Stats();
  if (last.rfind("[brimwell] mailbox: ", 0) == 0) {
    EXPECT_EQ(stats["register"], 0) << "registered although the mailbox could not be read";
  }
  if (c.registers >= 0) {
    EXPECT_EQ(stats["register"], c.registers);
  }
  if (c.min_searches >= 0) {
    EXPECT_GE(stats["search"], c.min_searches);
    EXPECT_LE(stats["search"], c.max_searches);
  }
  if (c.args.size() > 2 && c.args[2] == "-timeout") {
    EXPECT_LT(o.ended - started, milliseconds(30000)) << "the run's deadline, not the 60 s limit";
  }
  if (c.message == kPollTimeout) {
    // The poll keeps trying every 300 ms until its own limit, and no longer.
    auto took = o.ended - started;
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(15000)) << "the poll's limit, not the run's deadline";
  }
  ASSERT_TRUE(peers.ClearFaults());
  if (std::string body = peers.NewestBody("k6-admin@example.test"); body.size() > 6) {
    std::string code = body.substr(body.find_first_of("0123456789"), 6);
    EXPECT_EQ(o.err.find(code), std::string::npos) << "the one-time code was written out";
    EXPECT_EQ(o.out.find(code), std::string::npos) << "the one-time code was written out";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, FailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait of more than a second on a peer is said at once, in one line, and
// the run's first line comes before the mailbox is read. "{api}", "{mail}"
// and "{listening}" (a port that takes connections and never answers) stand
// for the URLs; a line with " | " in it may be either of its two texts.
TEST(WaitTest, AWaitOfMoreThanASecondOnAPeerIsSaidOnce) {
  const struct {
    const char* name;
    const char* faults;
    std::vector<std::string> args;  // after the peer arguments
    int status;
    std::vector<std::string> lines;  // standard error, whole, but the store layer's lines
  } cases[] = {
      {"silent_mailbox", "", {"-mailhog", "{listening}", "-otp-timeout", "3", "-dry-run"}, 1,
       {"[brimwell] registering admin k6-admin@example.test @ {api}",
        "[brimwell] waiting for the mailbox at {listening}: no answer yet",
        "[brimwell] mailbox: no answer within 3s: Get \"{listening}/api/v1/info\": context deadline exceeded"}},
      {"mailbox_500", R"({"search":{"status":500,"body":"oops"}})", {"-otp-timeout", "3", "-dry-run"}, 1,
       {"[brimwell] registering admin k6-admin@example.test @ {api}",
        "[brimwell] waiting for the mailbox at {mail}: HTTP 500: oops | "
        "[brimwell] waiting for the mailbox at {mail}: no answer yet",
        "[brimwell] mailbox: HTTP 500: oops"}},
      {"silent_service", "", {"-base", "{listening}", "-timeout", "3s", "-dry-run"}, 1,
       {"[brimwell] registering admin k6-admin@example.test @ {listening}",
        "[brimwell] waiting for the service at {listening}/api/v1/auth/register: no answer yet",
        "[brimwell] register: Post \"{listening}/api/v1/auth/register\": context deadline exceeded"}},
      {"mail_late", R"({"mail":{"delay_ms":2500}})", {"-otp-timeout", "10", "-dry-run"}, 0,
       {"[brimwell] registering admin k6-admin@example.test @ {api}", "{challenge}",
        "[brimwell] waiting for the code's mail to k6-admin@example.test in MailHog",
        "[brimwell] registration confirmed; admin uid=k610000000"}},
      {"silent_store", "", {"-mongo-host", "127.0.0.1", "-mongo-port", "{listening-port}", "-tenant-id", "t1"}, 2,
       {"[brimwell] waiting for the store at mongodb://127.0.0.1:{listening-port}: no answer yet", "{store}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeersProcess peers;
    ASSERT_TRUE(peers.ok());
    if (*c.faults) {
      ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(c.faults)));
    }
    ListeningPort silent;
    const std::string listening = "http://127.0.0.1:" + std::to_string(silent.port());
    auto expand = [&](std::string text) {
      for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
               {"{api}", peers.api_url()},
               {"{mail}", peers.mail_url()},
               {"{listening}", listening},
               {"{listening-port}", std::to_string(silent.port())}}) {
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
      }
      return text;
    };
    std::vector<std::string> args = PeerArgs(peers);
    for (const std::string& a : c.args) args.push_back(expand(a));
    Outcome o = RunBrimwell(args);
    ASSERT_FALSE(o.timed_out) << o.Describe();
    EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
    std::vector<std::string> got;
    for (const std::string& line : Lines(o.err)) {
      if (line.rfind("{\"@timestamp\"", 0) != 0) got.push_back(line);
    }
    ASSERT_EQ(got.size(), c.lines.size()) << o.Describe();
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string want = expand(c.lines[i]);
      if (want == "{challenge}") {
        EXPECT_THAT(got[i], StartsWith("[brimwell] challenge_id="));
      } else if (want == "{store}") {
        EXPECT_THAT(got[i], StartsWith("mongo: "));
      } else if (size_t bar = want.find(" | "); bar != std::string::npos) {
        EXPECT_THAT(got[i], ::testing::AnyOf(want.substr(0, bar), want.substr(bar + 3)));
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    if (c.status != 0) {
      EXPECT_EQ(peers.Stats()["register"], 0);
    }
  }
}

}  // namespace
}  // namespace brimwell::cli_test
