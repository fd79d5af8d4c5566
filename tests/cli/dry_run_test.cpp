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

// A full dry run with the peers and the store port both up, so that a connection to the store
// would be noticed rather than merely refused. Standard output is compared as a whole and standard
// error line by line, so one extra line on either fails the test.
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
            "export ADMIN_PASSWORD=Pw-12345\n"
            "export ADMIN_UID=k610000000\n");
  EXPECT_THAT(Lines(o.err),
              ElementsAre("[brimwell] registering admin k6-admin@example.test @ " + peers.api_url(),
                          MatchesRegex(R"(\[brimwell\] challenge_id=ch_[0-9a-f]{24} uid=k610000000)"),
                          "[brimwell] registration confirmed; admin uid=k610000000"));
  // Asked after RunBrimwell has returned, so a connection made at any point of the run would
  // count.
  EXPECT_FALSE(store.Contacted());

  // These peers serve this one run, so the counters can be compared with absolute numbers.
  nlohmann::json stats = peers.Stats();
  EXPECT_EQ(stats["register"], 1);
  EXPECT_EQ(stats["confirm"], 1);
  EXPECT_EQ(stats["confirmed"], 1) << "the code read from the mailbox was accepted";
  std::string body = peers.NewestBody("k6-admin@example.test");
  std::smatch code;
  // The code is the first run of six digits in the mail. The match holds iterators into `body`, so
  // the string has to stay alive and unchanged while code.str() is used below.
  ASSERT_TRUE(std::regex_search(body, code, std::regex(R"(\d{6})"))) << body;
  EXPECT_THAT(o.out, Not(HasSubstr(code.str())));
  EXPECT_THAT(o.err, Not(HasSubstr(code.str())));
  // The peers' request log names no secret either.
  EXPECT_THAT(peers.Log(), HasSubstr("POST /api/v1/auth/register"));
  // Pw-12345 is the password in the export line above, so the run did use it, and the log was just
  // shown to cover the register request.
  EXPECT_THAT(peers.Log(), Not(HasSubstr("Pw-12345")));
  EXPECT_THAT(peers.Log(), Not(HasSubstr(code.str())));
}

// The query must reach the mailbox as the address itself: undecoded, "+"
// would turn into a blank, and "&" would cut the query short.
TEST(DryRunTest, AddressesWithQuerySyntaxAreSearchedExactly) {
  // The export lines also pin down the quoting: "+" and "@" need none and stay bare, while "&"
  // would end the shell command and puts the whole value in single quotes.
  struct Case {
    std::string email, export_line;
  } cases[] = {
      {"k6+admin@example.test", "export ADMIN_EMAIL=k6+admin@example.test"},
      {"k6&admin@example.test", "export ADMIN_EMAIL='k6&admin@example.test'"},
      {"k6+a&kind=from%41@example.test", "export ADMIN_EMAIL='k6+a&kind=from%41@example.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    // Peers of the case's own, so that last_search cannot come from an earlier address.
    PeersProcess peers;
    ASSERT_TRUE(peers.ok());
    std::vector<std::string> args = PeerArgs(peers, c.email);
    args.insert(args.end(), {"-dry-run", "-otp-timeout", "3"});
    Outcome o = RunBrimwell(args);
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_EQ(Lines(o.out).at(0), c.export_line);
    // The third address tests both ways to go wrong. Sent raw, its "&kind=from" would end the
    // query at "k6+a" and add a second kind; decoded once too often, its "%41" would turn into
    // "A".
    nlohmann::json last = peers.Stats()["last_search"];
    EXPECT_EQ(last["query"], c.email);
    EXPECT_EQ(last["kind"], "to");
  }
}

// Reads the export lines into /bin/sh and prints the three values back,
// each ended by a NUL byte.
std::vector<std::string> EvalInShell(const std::string& exports, const std::string& dir) {
  // The C++ literal leaves \0 for the shell's printf, which writes it as a NUL byte. NUL cannot
  // occur in a shell variable, so it separates values that hold blanks, quotes or newlines. The
  // exports must end with a newline, or printf would join the last of them.
  std::string script = exports + "printf '%s\\0' \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\"\n";
  std::string path = dir + "/eval.sh";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the shell reads it.
  std::ofstream(path) << script;
  // The argument after the -c script becomes $0 and `dir` becomes $1, so the path needs no quoting
  // of its own. The cd comes first: a command that slipped out of a value would create its
  // relative file name in `dir`, where the caller looks.
  auto sh = Process::Start({"/bin/sh", "-c", "cd \"$1\" && . ./eval.sh", "sh", dir}, BaseEnvironment());
  Outcome o = sh->Wait(milliseconds(10000));
  std::vector<std::string> values;
  size_t start = 0;
  // Takes the text before each NUL: "a\0b\0" is cut at 1 and 3 and gives "a" and "b". Anything
  // after the last NUL is dropped, and a shell that printed nothing gives an empty list, which
  // fails the caller's comparison.
  for (size_t nul; (nul = o.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    values.push_back(o.out.substr(start, nul - start));
  }
  return values;
}

// Every value carries a touch command with a file name of its own, so a leftover file tells which
// value was run and by which syntax.
TEST(DryRunTest, ExportLinesGiveBackTheExactValuesAndRunNothing) {
  // (A uid holding a newline is refused before any export line.)
  const std::string uid_template = "k6$(touch made-by-dollar)`touch made-by-backtick`'\";\\{n} $HOME";
  // The template as filled in for the first registration: {n} becomes 10000000, and the one
  // backslash before it must come through as it is.
  const std::string uid = "k6$(touch made-by-dollar)`touch made-by-backtick`'\";\\10000000 $HOME";
  const std::string password = "pa ss#!'word\"$(touch made-by-password)";
  const std::string email = "k6;touch made-by-email@example.test";

  PeersProcess peers({"--uid-template", uid_template});
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers, email);
  args.insert(args.end(), {"-password", password, "-dry-run"});
  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();

  // The pid keeps test processes running at the same time out of each other's folder.
  std::string dir = std::filesystem::temp_directory_path() / ("brimwell-eval-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_THAT(EvalInShell(o.out, dir), ElementsAre(email, password, uid));
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The script itself is expected here; any other entry was created by a command hidden in a
    // value.
    if (entry.path().filename() != "eval.sh") made.push_back(entry.path().filename());
  }
  EXPECT_THAT(made, ::testing::IsEmpty()) << "evaluating the export lines ran a command";
  // The checks above are EXPECTs, which do not leave the test, so the folder goes even when they
  // fail.
  std::filesystem::remove_all(dir);
}

// Option mistakes end the run with status 2 before any request is made.
TEST(OptionErrorTest, StatusTwoAndNoRequest) {
  // Both spellings, "-name value" and "-name=value", are covered. "--email" comes last on the
  // command line, so no value follows it.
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
  // One set of peers served every case, so a zero here covers them all.
  nlohmann::json stats = peers.Stats();
  EXPECT_EQ(stats["register"], 0);
  EXPECT_EQ(stats["search"], 0);
}

// A bad value ends the run with status 2 before any request, and the
// message names where it came from: the option, or the environment
// variable. The command line wins: a variable whose option it gives is not
// looked at.
TEST(OptionErrorTest, TheCommandLineWinsAndABadValueIsNamedWhereItCameFrom) {
  const char kNotAnAddress[] = "an address is local-part@domain, with one \"@\"";
  // The two hexadecimal ports show different readings: the variable is read as decimal, so 0x1f
  // stops at the "x" and gives 0, while the option takes the prefix, so 0x1f0000 is 31 * 65536 =
  // 2031616.
  const struct {
    const char* name;
    std::vector<std::string> env;
    const char* leftOut;  // a peer argument left out, so that the environment gives it
    std::vector<std::string> args;
    std::string message;  // the first line on standard error; empty for a run that succeeds
  } cases[] = {
      {"email_empty", {}, nullptr, {"-email="}, std::string("invalid value \"\" for option -email: ") + kNotAnAddress},
      {"email_without_at", {}, nullptr, {"-email", "nobody"},
       std::string("invalid value \"nobody\" for option -email: ") + kNotAnAddress},
      {"email_without_domain", {}, nullptr, {"-email", "a@"},
       std::string("invalid value \"a@\" for option -email: ") + kNotAnAddress},
      {"email_with_two_ats", {}, nullptr, {"-email", "a@b@example.test"},
       std::string("invalid value \"a@b@example.test\" for option -email: ") + kNotAnAddress},
      {"email_from_environment", {"ADMIN_EMAIL=nobody"}, "-email", {},
       std::string("ADMIN_EMAIL=nobody: ") + kNotAnAddress},
      {"email_given", {"ADMIN_EMAIL=nobody"}, nullptr, {}, ""},
      {"port_from_environment", {"K6_MONGO_PORT=0x1f"}, nullptr, {},
       "K6_MONGO_PORT=0x1f: read as 0 (the decimal number at its start), and a port is 1 to 65535"},
      {"port_given", {"K6_MONGO_PORT=0x1f"}, nullptr, {"-mongo-port", "27017"}, ""},
      {"port_given_out_of_range", {}, nullptr, {"-mongo-port", "0x1f0000"},
       "invalid value 2031616 for option -mongo-port: a port is 1 to 65535"},
      {"timeout_from_environment", {"BRIMWELL_TIMEOUT=abc"}, nullptr, {},
       "BRIMWELL_TIMEOUT=abc: invalid duration \"abc\""},
      {"timeout_given", {"BRIMWELL_TIMEOUT=abc"}, nullptr, {"-timeout", "30s"}, ""},
      {"tls_from_environment", {"K6_MONGO_TLS=maybe"}, nullptr, {},
       "K6_MONGO_TLS=maybe: use 1, true or yes, or 0, false or no"},
      {"tls_given", {"K6_MONGO_TLS=maybe"}, nullptr, {"-mongo-tls=false"}, ""},
      {"password_file", {"ADMIN_PASSWORD_FILE=/nonexistent"}, "-password", {},
       "ADMIN_PASSWORD_FILE: cannot read \"/nonexistent\": No such file or directory"},
      {"password_given", {"ADMIN_PASSWORD_FILE=/nonexistent"}, nullptr, {}, ""},
  };
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    const std::vector<std::string> peerArgs = PeerArgs(peers);
    // PeerArgs gives a flat list of name and value pairs, hence the step of two. Leaving out a
    // name must drop its value too, or the value would stand as a stray argument.
    for (size_t i = 0; i < peerArgs.size(); i += 2) {
      if (c.leftOut == nullptr || peerArgs[i] != c.leftOut) args.insert(args.end(), {peerArgs[i], peerArgs[i + 1]});
    }
    args.push_back("-dry-run");
    // The case's own arguments go last, so that they override those of the peers.
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The peers are shared and the cases that succeed add to their counters, so each case is
    // judged by the difference it makes.
    const nlohmann::json before = peers.Stats();
    Outcome o = RunBrimwell(args, c.env);
    const nlohmann::json after = peers.Stats();
    if (c.message.empty()) {
      EXPECT_EQ(o.exit_code(), 0) << o.Describe();
      EXPECT_EQ(after["confirmed"].get<int>() - before["confirmed"].get<int>(), 1);
      continue;
    }
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(Lines(o.err).at(0), c.message);
    EXPECT_EQ(o.out, "");
    for (const char* requests : {"register", "search", "info"}) {
      EXPECT_EQ(after[requests], before[requests]) << requests;
    }
  }
}

// The secrets come in through the environment, from where a listing of default values could print
// them. The listing is expected on standard error with status 0, and asking for it registers
// nothing even with complete peer arguments.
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
