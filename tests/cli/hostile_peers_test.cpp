// brimwell against peers that send what no well-behaved service sends:
// nothing they send can forge or flood a line on the terminal, stall the
// run, or draw the request to another address; and answers that are odd but
// valid (encoded mails, members no record reads, a proxy set for the world
// outside) still succeed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/registration/registration.hpp"
#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

struct Case {
  const char* name;
  std::string faults;             // "{listening}" becomes the URL of a port that records contact
  std::vector<std::string> args;  // after the peer arguments; "{listening}" as above
  std::vector<std::string> env;   // "{closed}" becomes a URL where nothing listens
  int status;
  std::string message;  // the last message, exact; or its start when `ends` is set
  std::string ends = {};
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const char kConfirmed[] = "[brimwell] registration confirmed; admin uid=k610000000";
const char kRegisterAt[] = "[brimwell] register: Post \"{api}/api/v1/auth/register\": ";

const Case kCases[] = {
    // Lines forged, terminals driven, floods.
    {"crlf_in_error_body",
     R"({"register":{"status":400,"body":"ok\r\n[brimwell] registration confirmed; fake line"}})", {}, {}, 1,
     R"([brimwell] register: HTTP 400: ok\r\n[brimwell] registration confirmed; fake line)"},
    {"terminal_controls_in_error_body", R"({"register":{"status":400,"body_hex":"1b5d303b74071b5b324a0078"}})", {}, {},
     1, R"([brimwell] register: HTTP 400: \x1b]0;t\a\x1b[2J\x00x)"},
    {"ten_megabyte_error_body", R"({"register":{"status":502,"preset":"huge","size":10485760}})", {}, {}, 1,
     std::string(kRegisterAt) + "response body exceeds 65536 bytes (HTTP 502)"},
    {"error_body_under_the_cap", R"({"register":{"status":502,"preset":"huge","size":60000}})", {}, {}, 1,
     R"([brimwell] register: HTTP 502: {"code":100500,"message":"xxxx)", "… (60000 bytes)"},
    {"escape_in_service_message", R"({"register":{"body":"{\"code\":1,\"message\":\"\\u001b[2Jgone\"}"}})", {}, {}, 1,
     R"([brimwell] register: non-success code=1 message=\x1b[2Jgone)"},
    {"uid_with_newline",
     R"({"register":{"body":"{\"code\":102000,\"data\":{\"challenge_id\":\"ch_1\",\"uid\":\"k6\\nexport EVIL=1\"}}"}})",
     {}, {}, 1, R"([brimwell] register: uid holds control characters: k6\nexport EVIL=1)"},
    {"uid_with_nul",
     R"({"register":{"body":"{\"code\":102000,\"data\":{\"challenge_id\":\"ch_1\",\"uid\":\"k6\\u0000x\"}}"}})", {},
     {}, 1, R"([brimwell] register: uid holds control characters: k6\x00x)"},
    // A mailbox that takes the connection and never answers: the run stops
    // before registering.
    {"silent_mailbox", "", {"-mailhog", "{listening}", "-otp-timeout", "3"}, {}, 1,
     "[brimwell] mailbox: no answer within 3s: Get \"{listening}/api/v1/info\": context deadline exceeded"},
    // Redirects to another origin are never followed; within it they loop only so far.
    {"register_307_elsewhere", R"({"register":{"status":307,"location":"{listening}/api/v1/auth/register"}})", {}, {},
     1, std::string(kRegisterAt) + "HTTP 307 redirect to another origin not followed (Location: {listening}/api/v1/auth/register)"},
    {"register_302_elsewhere", R"({"register":{"status":302,"location":"{listening}/steal"}})", {}, {}, 1,
     std::string(kRegisterAt) + "HTTP 302 redirect to another origin not followed (Location: {listening}/steal)"},
    {"confirm_307_elsewhere", R"({"confirm":{"status":307,"location":"{listening}/confirm"}})", {}, {}, 1,
     "[brimwell] register/confirm: Post \"{api}/api/v1/auth/register/confirm\": HTTP 307 redirect to another origin "
     "not followed (Location: {listening}/confirm)"},
    {"mailbox_302_elsewhere", R"({"search":{"status":302,"location":"{listening}/api/v2/search"}})", {}, {}, 1,
     "[brimwell] mailbox: no answer within 1s: Get \"{mail}/api/v2/search?kind=to&query=k6-admin%40example.test&"
     "start=0&limit=50\": HTTP 302 redirect to another origin not followed (Location: {listening}/api/v2/search)"},
    {"redirect_loop", R"({"register":{"status":307,"location":"/api/v1/auth/register"}})", {}, {}, 1,
     std::string(kRegisterAt), "Maximum (10) redirects followed"},
    // Proxies set for the outside world leave loopback peers alone.
    {"proxy_variables_on_dead_port", "", {},
     {"http_proxy={closed}", "HTTP_PROXY={closed}", "https_proxy={closed}", "ALL_PROXY={closed}"}, 0, kConfirmed},
    // Members nobody reads hold what the decoder cannot represent.
    {"unread_members_beyond_the_decoder",
     R"({"confirm":{"body":"{\"code\":102000,\"size\":1e400,\"data\":{\"note\":\"\\ud800\",\"n\":-1e999}}"}})", {}, {},
     0, kConfirmed},
    // Mails written as mailers write non-ASCII text.
    {"mail_base64", R"({"mail":{"encoding":"base64"}})", {}, {}, 0, kConfirmed},
    {"mail_quoted_printable_code_split", R"({"mail":{"encoding":"quoted_printable"}})", {}, {}, 0, kConfirmed},
    {"mail_multipart", R"({"mail":{"encoding":"multipart"}})", {}, {}, 0, kConfirmed},
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class HostilePeersTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePeersTest, NothingForgedStalledOrSentAway) {
  const Case& c = GetParam();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ListeningPort elsewhere;
  const std::string listening = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  const std::string closed = ClosedURL();
  auto fill = [&](const std::string& s) {
    return ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(s, "{listening}", listening), "{closed}", closed), "{api}",
                                 peers.api_url()),
                      "{mail}", peers.mail_url());
  };
  if (!c.faults.empty()) {
    ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(fill(c.faults))));
  }
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "1"});
  for (const auto& a : c.args) args.push_back(fill(a));
  std::vector<std::string> env;
  for (const auto& e : c.env) env.push_back(fill(e));

  const auto started = Clock::now();
  Outcome o = RunBrimwell(args, env);
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
  const std::string last = LastMessage(o.err);
  if (c.ends.empty()) {
    EXPECT_EQ(last, fill(c.message)) << o.Describe();
  } else {
    EXPECT_THAT(last, StartsWith(fill(c.message))) << o.Describe();
    EXPECT_THAT(last, EndsWith(c.ends)) << o.Describe();
  }

  // Every line on standard error is one of the command's own, whole and short.
  for (const std::string& line : Lines(o.err)) {
    EXPECT_THAT(line, StartsWith("[brimwell] "));
    EXPECT_LT(line.size(), 1200u) << line.substr(0, 200);
    for (char ch : line) {
      const auto u = static_cast<unsigned char>(ch);
      ASSERT_TRUE(u >= 0x20 && u != 0x7f) << "control byte " << int(u) << " in: " << line.substr(0, 200);
    }
  }
  int exports = 0;
  for (const std::string& line : Lines(o.out)) exports += line.rfind("export ", 0) == 0;
  EXPECT_EQ(exports, c.status == 0 ? 3 : 0) << o.Describe();
  EXPECT_FALSE(elsewhere.Contacted() && c.args.empty()) << "a request went to another origin";
  // The poll's limit bounds its requests: a mailbox that never answers costs
  // the limit and about a pause, not the run's deadline.
  EXPECT_LT(o.ended - started, milliseconds(15000)) << o.Describe();
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });


// Every answer a valid JSON body just under its cap, the costliest to
// decode that is still read, with as many registrations in flight as a run
// allows: the run's peak resident memory stays within a bound set by the
// caps, whatever the peers send. (The figure also counts the forked copy of
// this test before it became the run, so it bounds the run's own from above.)
TEST(HostileAnswersTest, ManyAccountsAgainstAnswersAtTheirCapsStayUnder100MiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory hides the run's";
#endif
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ASSERT_TRUE(peers.SetFaults({{"register", {{"pad_to", cmd::kServiceAnswerBytes}}},
                               {"confirm", {{"pad_to", cmd::kServiceAnswerBytes}}},
                               {"search", {{"pad_to", cmd::kSearchPageBytes}}}}));
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-count", "256", "-parallel", "64", "-output", "json"});
  Outcome o = RunBrimwell(args, {}, milliseconds(120000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_GT(o.max_rss_kib, 0);
  EXPECT_LT(o.max_rss_kib, 100 * 1024) << "peak resident memory in KiB";
  EXPECT_GE(peers.Stats().value("search", 0), 1);
}

}  // namespace
}  // namespace brimwell::cli_test
