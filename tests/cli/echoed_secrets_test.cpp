// Peers that quote the run's secrets back: a service that echoes the
// request in its error, an envelope whose message repeats it, a proxy or a
// mailbox that echoes the request's header fields, a redirect that names
// them. No secret of the run reaches standard error or the result, but the
// admin's password in the result itself; the quotes show "******" instead.
// And a -base with a login in it: the login goes as basic auth and shows in
// no line and not in the usage listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassword[] = "AdminPw-Sekr3t";
constexpr char kInvite[] = "INV-S3CRET";
constexpr char kMailboxPassword[] = "MbxPw-Sekr3t";
constexpr char kStorePassword[] = "StorePw-Sekr3t";
constexpr char kBasePassword[] = "BaseSecret99";
constexpr char kMailboxBasic[] = "azZtYWlsOk1ieFB3LVNla3IzdA==";  // k6mail:MbxPw-Sekr3t
constexpr char kBaseBasic[] = "YWxpY2U6QmFzZVNlY3JldDk5";         // alice:BaseSecret99

// Every secret of the run as the peers could quote it.
const std::vector<std::string> kSecrets = {kPassword,     kInvite,       kMailboxPassword, kStorePassword,
                                           kBasePassword, kMailboxBasic, kBaseBasic};

// An envelope refusal whose message repeats every secret, as written.
const std::string kRepeatingEnvelope = std::string(R"({"code":100401,"message":"refused )") + kPassword + " " +
                                       kInvite + " " + kMailboxPassword + " " + kStorePassword + " " + kBasePassword +
                                       " Basic " + kMailboxBasic + " Basic " + kBaseBasic + R"("})";

struct Case {
  const char* name;
  nlohmann::json faults;  // "{listening}" in a string becomes a URL that nothing answers on
  int status;
  std::string message;      // the start of the last message
  bool outputFile = false;  // the result goes to -output-file rather than standard output
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"service_echoes_the_body_in_a_400", {{"register", {{"status", 400}, {"echo", "request"}}}}, 1,
     "[brimwell] register: HTTP 400: {"},
    {"envelope_message_repeats_the_body",
     {{"register", {{"body", R"({"code":100400,"message":"invalid request: {echo}"})"}, {"echo", "request"}}}}, 1,
     "[brimwell] register: non-success code=100400 message=invalid request: {"},
    {"envelope_message_repeats_every_secret", {{"confirm", {{"body", kRepeatingEnvelope}}}}, 1,
     "[brimwell] register/confirm: non-success code=100401 message=refused ******"},
    {"proxy_echoes_the_headers",
     {{"register", {{"status", 502}, {"echo", "headers"}, {"content_type", "text/plain"}}}}, 1,
     "[brimwell] register: HTTP 502: "},
    {"redirect_names_the_secrets",
     {{"register",
       {{"status", 302}, {"location", std::string("{listening}/?invite=") + kInvite + "&password=" + kPassword}}}},
     1, "[brimwell] register: Post \""},
    {"mailbox_refusal_echoes_the_authorization",
     {{"search", {{"status", 400}, {"echo", "headers"}, {"content_type", "text/plain"}}}}, 1,
     "[brimwell] mailbox: HTTP 400: "},
    // The mailbox fails long enough for the wait's progress line to quote
    // it, then answers: the run succeeds, its result carries the password.
    {"mailbox_errors_echo_the_authorization_then_answer",
     {{"search", {{"status", 500}, {"echo", "headers"}, {"content_type", "text/plain"}, {"times", 6}}}}, 0,
     "[brimwell] registration confirmed"},
    {"mailbox_errors_echo_the_authorization_then_answer_to_a_file",
     {{"search", {{"status", 500}, {"echo", "headers"}, {"content_type", "text/plain"}, {"times", 6}}}}, 0,
     "[brimwell] registration confirmed", true},
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// How often `secret` occurs in `text`.
size_t Count(const std::string& text, const std::string& secret) {
  size_t n = 0;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) ++n;
  return n;
}

class EchoedSecretsTest : public ::testing::TestWithParam<Case> {};

TEST_P(EchoedSecretsTest, NoSecretIsShown) {
  const Case& c = GetParam();
  PeersProcess peers({"--invite-code", kInvite});
  ASSERT_TRUE(peers.ok());
  ListeningPort elsewhere;
  const std::string listening = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(ReplaceAll(c.faults.dump(), "{listening}", listening))));
  ScratchDir dir;
  const std::string resultFile = dir / "admin.env";
  const std::string base = ReplaceAll(peers.api_url(), "http://", std::string("http://alice:") + kBasePassword + "@");
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-base", base, "-password", kPassword, "-invite", kInvite, "-mailbox-user", "k6mail",
                           "-mailbox-password", kMailboxPassword, "-mailbox-api", "mailhog", "-dry-run",
                           "-otp-timeout", "5"});
  if (c.outputFile) args.insert(args.end(), {"-output-file", resultFile});

  Outcome o = RunBrimwell(args, {std::string("K6_MONGO_PASSWORD=") + kStorePassword});
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
  EXPECT_THAT(LastMessage(o.err), StartsWith(c.message)) << o.Describe();
  // What was quoted shows as the mask, not as nothing.
  EXPECT_THAT(o.err, HasSubstr("******")) << o.Describe();

  const std::string result = c.outputFile ? ReadFile(resultFile) : o.out;
  if (c.outputFile) {
    EXPECT_EQ(o.out, "");
  }
  for (const std::string& secret : kSecrets) {
    EXPECT_THAT(o.err, Not(HasSubstr(secret))) << o.Describe();
    // The result holds the admin's password once, as its value, and no other secret.
    const size_t want = c.status == 0 && secret == kPassword ? 1 : 0;
    EXPECT_EQ(Count(result, secret), want) << secret << " in the result:\n" << result;
  }
  if (c.status == 0) {
    EXPECT_THAT(result, HasSubstr(std::string("ADMIN_PASSWORD=") + kPassword));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, EchoedSecretsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -base with a login: the requests go to the URL without it and carry it as
// basic auth (the stand-in answers as before, and echoes the header when
// asked); neither the progress lines, the failure, nor the usage listing
// show its password.
TEST(BaseLoginTest, StaysOutOfEveryLine) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  const std::string login = std::string("http://alice:") + kBasePassword + "@";
  const std::string base = ReplaceAll(peers.api_url(), "http://", login);
  std::vector<std::string> args = PeerArgs(peers);
  args.erase(args.begin(), args.begin() + 2);  // -base comes from the environment
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "5"});

  Outcome ok = RunBrimwell(args, {"BASE_URL=" + base});
  EXPECT_EQ(ok.exit_code(), 0) << ok.Describe();
  EXPECT_THAT(ok.err, HasSubstr("[brimwell] registering admin k6-admin@example.test @ " + peers.api_url() + "\n"));

  ASSERT_TRUE(peers.SetFaults({{"register", {{"status", 502}, {"echo", "headers"}, {"content_type", "text/plain"}}}}));
  Outcome echoed = RunBrimwell(args, {"BASE_URL=" + base});
  EXPECT_EQ(echoed.exit_code(), 1) << echoed.Describe();
  EXPECT_THAT(echoed.err, HasSubstr("Authorization: Basic ******")) << echoed.Describe();

  const std::string closed = ClosedURL();
  Outcome refused = RunBrimwell(args, {"BASE_URL=" + ReplaceAll(closed, "http://", login)});
  EXPECT_EQ(refused.exit_code(), 1) << refused.Describe();
  EXPECT_THAT(LastMessage(refused.err), StartsWith("[brimwell] register: Post \"" + closed + "/api/v1/auth/register\": "))
      << refused.Describe();

  Outcome usage = RunBrimwell({"-h"}, {"BASE_URL=" + base});
  EXPECT_EQ(usage.exit_code(), 0) << usage.Describe();
  EXPECT_THAT(usage.err, HasSubstr("Varden base URL\n"));

  for (const Outcome* o : {&ok, &echoed, &refused, &usage}) {
    EXPECT_THAT(o->err + o->out, Not(HasSubstr(kBasePassword))) << o->Describe();
    EXPECT_THAT(o->err + o->out, Not(HasSubstr(kBaseBasic))) << o->Describe();
    EXPECT_THAT(o->err, Not(HasSubstr("alice"))) << o->Describe();
  }
}

// Secrets too short to mask, or the command's own name: the run says once
// that the short ones cannot be masked, and its own lines stay whole.
TEST(ShortSecretsTest, AreNamedOnceAndTheLinesStayWhole) {
  PeersProcess peers({"--invite-code", "e"});
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-invite", "e", "-password", "brimwell", "-dry-run", "-otp-timeout", "5"});
  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(Count(o.err, "[brimwell] -invite of fewer than 8 bytes cannot be masked in peers' answers\n"), 1u)
      << o.Describe();
  EXPECT_THAT(o.err, Not(HasSubstr("-password of fewer"))) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] registering admin k6-admin@example.test @ " + peers.api_url() + "\n"));
  EXPECT_THAT(o.err, HasSubstr("[brimwell] registration confirmed; admin uid="));
  EXPECT_THAT(o.err, Not(HasSubstr("******"))) << o.Describe();
}

}  // namespace
}  // namespace brimwell::cli_test
