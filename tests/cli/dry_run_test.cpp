// brimwell against the stand-in peers: what a successful dry run writes, how
// its values survive a shell, and what the option parser refuses up front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(DryRunTest, WritesThreeExportLinesAndThreeProgressLines) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ListeningPort store;  // where the store would be: a dry run must not connect
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-mongo-host", "127.0.0.1", "-mongo-port", std::to_string(store.port()), "-dry-run"});

  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(o.out,
            "export ADMIN_EMAIL=k6-admin@example.test\n"
            "export ADMIN_PASSWORD=Pw-123\n"
            "export ADMIN_UID=k610000000\n");
  EXPECT_THAT(Lines(o.err),
              ElementsAre("[brimwell] registering admin k6-admin@example.test @ " + peers.api_url(),
                          MatchesRegex(R"(\[brimwell\] challenge_id=ch_[0-9a-f]{24} uid=k610000000)"),
                          "[brimwell] registration confirmed; admin uid=k610000000"));
  EXPECT_FALSE(store.Contacted());

  nlohmann::json stats = peers.Stats();
  EXPECT_EQ(stats["register"], 1);
  EXPECT_EQ(stats["confirm"], 1);
  EXPECT_EQ(stats["confirmed"], 1) << "the code read from the mailbox was accepted";
  std::string body = peers.NewestBody("k6-admin@example.test");
  std::smatch code;
  ASSERT_TRUE(std::regex_search(body, code, std::regex(R"(\d{6})"))) << body;
  EXPECT_THAT(o.out, Not(HasSubstr(code.str())));
  EXPECT_THAT(o.err, Not(HasSubstr(code.str())));
  // The peers' request log names no secret either.
  EXPECT_THAT(peers.Log(), HasSubstr("POST /api/v1/auth/register"));
  EXPECT_THAT(peers.Log(), Not(HasSubstr("Pw-123")));
  EXPECT_THAT(peers.Log(), Not(HasSubstr(code.str())));
}

// The query must reach the mailbox as the address itself: undecoded, "+"
// would turn into a blank, and "&" would cut the query short.
TEST(DryRunTest, AddressesWithQuerySyntaxAreSearchedExactly) {
  struct Case {
    std::string email, export_line;
  } cases[] = {
      {"k6+admin@example.test", "export ADMIN_EMAIL=k6+admin@example.test"},
      {"k6&admin@example.test", "export ADMIN_EMAIL='k6&admin@example.test'"},
      {"k6+a&kind=from%41@example.test", "export ADMIN_EMAIL='k6+a&kind=from%41@example.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    PeersProcess peers;
    ASSERT_TRUE(peers.ok());
    std::vector<std::string> args = PeerArgs(peers, c.email);
    args.insert(args.end(), {"-dry-run", "-otp-timeout", "3"});
    Outcome o = RunBrimwell(args);
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_EQ(Lines(o.out).at(0), c.export_line);
    nlohmann::json last = peers.Stats()["last_search"];
    EXPECT_EQ(last["query"], c.email);
    EXPECT_EQ(last["kind"], "to");
  }
}

// Reads the export lines into /bin/sh and prints the three values back,
// each ended by a NUL byte.
std::vector<std::string> EvalInShell(const std::string& exports, const std::string& dir) {
  std::string script = exports + "printf '%s\\0' \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\"\n";
  std::string path = dir + "/eval.sh";
  std::ofstream(path) << script;
  auto sh = Process::Start({"/bin/sh", "-c", "cd \"$1\" && . ./eval.sh", "sh", dir}, BaseEnvironment());
  Outcome o = sh->Wait(milliseconds(10000));
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t nul; (nul = o.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    values.push_back(o.out.substr(start, nul - start));
  }
  return values;
}

TEST(DryRunTest, ExportLinesGiveBackTheExactValuesAndRunNothing) {
  // (A uid holding a newline is refused before any export line.)
  const std::string uid_template = "k6$(touch made-by-dollar)`touch made-by-backtick`'\";\\{n} $HOME";
  const std::string uid = "k6$(touch made-by-dollar)`touch made-by-backtick`'\";\\10000000 $HOME";
  const std::string password = "pa ss#!'word\"$(touch made-by-password)";
  const std::string email = "k6;touch made-by-email@example.test";

  PeersProcess peers({"--uid-template", uid_template});
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers, email);
  args.insert(args.end(), {"-password", password, "-dry-run"});
  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();

  std::string dir = std::filesystem::temp_directory_path() / ("brimwell-eval-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_THAT(EvalInShell(o.out, dir), ElementsAre(email, password, uid));
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != "eval.sh") made.push_back(entry.path().filename());
  }
  EXPECT_THAT(made, ::testing::IsEmpty()) << "evaluating the export lines ran a command";
  std::filesystem::remove_all(dir);
}

// Option mistakes end the run with status 2 before any request is made.
TEST(OptionErrorTest, StatusTwoAndNoRequest) {
  const std::vector<std::vector<std::string>> cases = {
      {"-otp-timeout", "abc"}, {"-otp-timeout=1.5"}, {"-mongo-port", "12x"}, {"-dry-run=maybe"},
      {"-no-such-option"},     {"--email"},
  };
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra[0]);
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = RunBrimwell(args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err, "");
  }
  nlohmann::json stats = peers.Stats();
  EXPECT_EQ(stats["register"], 0);
  EXPECT_EQ(stats["search"], 0);
}

TEST(OptionErrorTest, HelpListsOptionsWithoutSecrets) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers);
  args.push_back("-h");
  Outcome o = RunBrimwell(args, {"ADMIN_PASSWORD=Hidden-Pass-77", "INVITE_CODE=Hidden-Invite-55"});
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("otp-timeout"));
  EXPECT_THAT(o.err, Not(HasSubstr("Hidden-Pass-77")));
  EXPECT_THAT(o.err, Not(HasSubstr("Hidden-Invite-55")));
  EXPECT_EQ(peers.Stats()["register"], 0);
}

}  // namespace
}  // namespace brimwell::cli_test
