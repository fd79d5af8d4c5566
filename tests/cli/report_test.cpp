// The run's report (-report): what it says of a run that succeeds, of one
// whose account or store phase fails and of one that a signal ends, that it
// always fits docs/report.schema.json, that no secret of the run reaches it,
// and that it may not take the place of the run's other files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/report_schema.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The report at `path`, checked against the schema first.
json Report(const std::string& path) {
  EXPECT_EQ(ReportSchemaProblems(path), "") << ReadFile(path);
  return json::parse(ReadFile(path), nullptr, false);
}

// The peers with a tenant in `db` (none with `withTenant` false), and the
// arguments of a full run against both.
struct Stack {
  explicit Stack(bool withTenant = true)
      : peers(withTenant ? std::vector<std::string>{"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()}
                         : std::vector<std::string>{}) {}
  bool ok() const { return db.ok() && peers.ok(); }
  std::vector<std::string> Args(const std::string& email, std::vector<std::string> extra) const {
    std::vector<std::string> args = PeerArgs(peers, email);
    const testsupport::StoreAddress store = testsupport::SharedStore();
    for (const std::string& a : {std::string("-mongo-host"), store.host, std::string("-mongo-port"),
                                 std::to_string(store.port), std::string("-mongo-db"), db.Name(),
                                 std::string("-report"), report}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testsupport::TestDatabase db;
  PeersProcess peers;
  ScratchDir scratch;
  const std::string report = scratch / "report.json";
};

// The run's last line as the report holds it: without the prefix.
std::string Message(const Outcome& o) {
  const std::string last = LastMessage(o.err);
  return last.rfind("[brimwell] ", 0) == 0 ? last.substr(11) : last;
}

TEST(ReportTest, AFullRunReportsItsAccountTheStoreAndTheMailbox) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  Outcome o = RunBrimwell(stack.Args("k6-admin@example.test", {"-output-file", stack.scratch / "admin.env"}));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();

  struct stat st;
  ASSERT_EQ(stat(stack.report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(stack.scratch.Names(), ::testing::UnorderedElementsAre("admin.env", "report.json"));
  const std::string text = ReadFile(stack.report);
  const json doc = Report(stack.report);
  const json& run = doc["run"];
  EXPECT_THAT(run["version"].get<std::string>(), StartsWith("brimwell "));
  EXPECT_LE(run["started_at"].get<std::string>(), run["ended_at"].get<std::string>());
  EXPECT_EQ(run["exit_status"], 0);
  EXPECT_EQ(run["message"], "the store was written: the registered account holds tenant_admin");
  EXPECT_EQ(run["dry_run"], false);

  ASSERT_EQ(doc["accounts"].size(), 1u);
  const json& account = doc["accounts"][0];
  EXPECT_EQ(account["address"], "k6-admin@example.test");
  EXPECT_EQ(account["uid"], "k610000000");
  EXPECT_EQ(account["end"], "confirmed");
  EXPECT_GE(account["time_to_confirm_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(account["rate_limit_waits"].empty());

  const json& store = doc["store"];
  EXPECT_EQ(store["seed_report"], json::parse(R"({"catalog":26,"roles":5,"role_perms":42,"repaired":null})"));
  EXPECT_THAT(store["role_id"].get<std::string>(), MatchesRegex("[0-9a-f]{24}"));
  EXPECT_THAT(store["tenant_id"].get<std::string>(), MatchesRegex("tn_[0-9a-f]{12}"));
  // As many operations as the store layer logged lines for, and fewer round trips.
  size_t logged = 0;
  const std::regex operation("\"content\":\"(\\[MONGO\\] )?mongo\\(");
  for (const std::string& line : Lines(o.out + o.err)) logged += std::regex_search(line, operation);
  EXPECT_EQ(store["operations"].get<size_t>(), logged);
  EXPECT_GE(store["round_trips"].get<int64_t>(), 1);
  EXPECT_LT(store["round_trips"].get<int64_t>(), store["operations"].get<int64_t>());
  EXPECT_GE(doc["mailbox"]["requests"].get<int64_t>(), 2) << "the mailbox noted, then searched";

  std::smatch code;
  const std::string mail = stack.peers.NewestBody("k6-admin@example.test");
  ASSERT_TRUE(std::regex_search(mail, code, std::regex("[0-9]{6}"))) << mail;
  EXPECT_THAT(text, Not(HasSubstr(code[0].str()))) << "the one-time code";
}

TEST(ReportTest, AFailedAccountIsNamedWithItsStepAndTheOthersWithTheirWaits) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  ASSERT_TRUE(stack.peers.SetFaults({{"mail", {{"drop_first", json::array({"k6+2@example.test"})}}},
                                     {"register", {{"status", 429}, {"retry_after", "0"}, {"times", 1}}}}));
  Outcome o = RunBrimwell(stack.Args("k6+{n}@example.test", {"-count", "3", "-dry-run", "-otp-timeout", "2",
                                                             "-output", "json"}));
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  const json doc = Report(stack.report);
  EXPECT_EQ(doc["run"]["exit_status"], 1);
  EXPECT_EQ(doc["run"]["message"], Message(o));
  EXPECT_EQ(doc["run"]["dry_run"], true);
  std::vector<std::string> ends;
  int waits = 0;
  for (const json& a : doc["accounts"]) {
    ends.push_back(a["address"].get<std::string>() + " " + a["end"].get<std::string>());
    EXPECT_THAT(a["uid"].get<std::string>(), MatchesRegex("k6[0-9]+")) << "every one was registered";
    for (const json& w : a["rate_limit_waits"]) {
      EXPECT_EQ(w, json::parse(R"({"step":"register","status":429,"wait_ms":0})"));
      ++waits;
    }
  }
  EXPECT_THAT(ends,
              ElementsAre("k6+1@example.test confirmed", "k6+2@example.test failed", "k6+3@example.test confirmed"));
  EXPECT_EQ(waits, 1);
  const json& failed = doc["accounts"][1];
  EXPECT_EQ(failed["step"], "poll OTP");
  EXPECT_EQ(failed["message"], "OTP not seen within 2s");
  EXPECT_TRUE(failed["time_to_confirm_ms"].is_null());
  EXPECT_EQ(doc["store"]["operations"], 0) << "a dry run";
  EXPECT_TRUE(doc["store"]["seed_report"].is_null());
}

// The run's deadline ends the tenant look-up: the account is confirmed, the
// store phase failed before the seed.
TEST(ReportTest, AFailedStorePhaseLeavesTheSeedOutAndKeepsTheAccount) {
  Stack stack(/*withTenant=*/false);
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  Outcome o = RunBrimwell(stack.Args("k6-admin@example.test", {"-timeout", "2s"}), {}, 60000ms);
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  const json doc = Report(stack.report);
  EXPECT_EQ(doc["run"]["exit_status"], 1);
  EXPECT_THAT(doc["run"]["message"].get<std::string>(),
              StartsWith("resolve tenant: the run's deadline (-timeout) ended the lookup of tenant"));
  EXPECT_EQ(doc["run"]["message"], Message(o));
  ASSERT_EQ(doc["accounts"].size(), 1u);
  EXPECT_EQ(doc["accounts"][0]["end"], "confirmed");
  EXPECT_TRUE(doc["store"]["seed_report"].is_null());
  EXPECT_TRUE(doc["store"]["tenant_id"].is_null());
  EXPECT_TRUE(doc["store"]["role_id"].is_null());
  EXPECT_GE(doc["store"]["operations"].get<int64_t>(), 2) << "the look-ups that found nothing count";
}

// An end by a signal after its grace time still leaves the report, saying
// where the account was.
TEST(ReportTest, ASignalThatEndsTheRunLeavesTheReport) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  ASSERT_TRUE(stack.peers.SetFaults({{"mail", {{"drop", true}}}}));
  auto run = StartBrimwell(stack.Args("k6-admin@example.test", {"-dry-run", "-otp-timeout", "60", "-timeout", "90s"}));
  ASSERT_TRUE(run->WaitForText(testsupport::Process::kErr, "challenge_id=", 20000ms)) << run->err();
  ExpectForcedEndBy(*run, run->pid(), SIGTERM);
  const json doc = Report(stack.report);
  EXPECT_EQ(doc["run"]["exit_status"], 128 + SIGTERM);
  EXPECT_EQ(doc["run"]["signal"], SIGTERM);
  EXPECT_THAT(doc["run"]["message"].get<std::string>(), StartsWith("ended by signal 15"));
  ASSERT_EQ(doc["accounts"].size(), 1u);
  EXPECT_EQ(doc["accounts"][0]["end"], "unfinished");
  EXPECT_EQ(doc["accounts"][0]["step"], "poll OTP");
  EXPECT_THAT(stack.scratch.Names(), ElementsAre("report.json")) << "no temporary file is left";
}

// Answers that quote a secret back: the report masks it wherever it lands,
// in the account's message and the run's, in any case.
TEST(ReportTest, NoSecretOfTheRunReachesTheReport) {
  const std::string password = "Pw-Secret-4x";
  const std::string invite = "INV-Secret-9";
  const std::string mailboxPassword = "Mbox-Secret-7";
  auto quoting = [](const std::string& text) {
    return json{{"status", 400}, {"body", json{{"code", 400001}, {"message", text}}.dump()}};
  };
  const struct {
    const char* name;
    json faults;
  } cases[] = {
      {"the service quotes the password", {{"register", quoting("weak password: " + password)}}},
      {"the service quotes the invite code in lower case", {{"register", quoting("invite inv-secret-9 is used up")}}},
      {"the mailbox quotes its password",
       {{"search", {{"status", 403}, {"body", "login k6 with " + mailboxPassword + " refused"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack;
    ASSERT_TRUE(stack.ok()) << stack.peers.Log();
    ASSERT_TRUE(stack.peers.SetFaults(c.faults));
    // The password replaces the one of the peers' arguments; the others come as a pipeline gives them.
    Outcome o = RunBrimwell(
        stack.Args("k6-admin@example.test", {"-dry-run", "-mailbox-user", "k6", "-password", password}),
        {"INVITE_CODE=" + invite, "MAILBOX_PASSWORD=" + mailboxPassword});
    ASSERT_EQ(o.exit_code(), 1) << o.Describe();
    const std::string text = ReadFile(stack.report);
    (void)Report(stack.report);
    EXPECT_THAT(text, HasSubstr("******")) << "the quote is there, masked";
    std::string lowered = text;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::string secret : {password, invite, mailboxPassword}) {
      for (char& ch : secret) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_THAT(lowered, Not(HasSubstr(secret))) << text;
    }
  }
}

// A report in place of the result file or the accounts file would destroy
// it: refused before anything is asked of anyone, and no report written.
TEST(ReportTest, APathOfAnotherFileOfTheRunIsRefusedBeforeAnything) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const std::string shared = stack.scratch / "shared.json";
  for (const char* option : {"-output-file", "-accounts"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = stack.Args("k6-admin@example.test", {"-dry-run", option, shared});
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-report") args[i + 1] = shared;
    }
    Outcome o = RunBrimwell(args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), HasSubstr("[brimwell] report file: " + shared + " is the " + option));
    EXPECT_TRUE(stack.scratch.Names().empty());
  }
  EXPECT_EQ(stack.peers.Stats()["registered"], 0);
}

// Options that end the run with status 2 still leave its report when its
// path came before the fault; when it did not, the run says why there is
// none.
TEST(ReportTest, AnOptionErrorLeavesTheReportWhenItsPathWasRead) {
  ScratchDir dir;
  const std::string path = dir / "report.json";
  const struct {
    std::vector<std::string> args;
    const char* message;  // in the report; null: none written
  } cases[] = {
      {{"-count", "0", "-report", path},
       "invalid value 0 for option -count: 1 to 10000 (100000 with -accounts store:NAME)"},
      {{"-report", path, "-nosuchflag"}, "option provided but not defined: -nosuchflag"},
      {{"-report=" + path, "-revoke"}, "-revoke removes the grants of an accounts file: give -accounts"},
      {{"-nosuchflag", "-report", path}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ::unlink(path.c_str());
    Outcome o = RunBrimwell(c.args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    if (c.message == nullptr) {
      EXPECT_TRUE(dir.Names().empty());
      EXPECT_THAT(o.err, HasSubstr("\n[brimwell] no report written: the options could not be parsed as far as "
                                   "-report\nUsage of brimwell:\n"));
      continue;
    }
    const json report = Report(path);
    EXPECT_EQ(report["run"]["exit_status"], 2);
    EXPECT_EQ(report["run"]["message"], c.message);
    EXPECT_TRUE(report["accounts"].empty());
    EXPECT_THAT(o.err, StartsWith(std::string(c.message) + "\nUsage of brimwell:\n"));
  }
}

// A kept pool's second run takes its accounts from the file: reused, and
// the new one confirmed.
TEST(ReportTest, AccountsTakenFromTheAccountsFileAreReused) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const std::string pool = stack.scratch / "pool.jsonl";
  for (const char* count : {"2", "3"}) {
    Outcome o = RunBrimwell(stack.Args("k6+{n}@example.test", {"-count", count, "-accounts", pool, "-output", "json",
                                                               "-output-file", stack.scratch / "admins.json"}));
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  }
  const json doc = Report(stack.report);
  std::vector<std::string> ends;
  for (const json& a : doc["accounts"]) {
    ends.push_back(a["address"].get<std::string>() + " " + a["end"].get<std::string>());
  }
  EXPECT_THAT(ends, ElementsAre("k6+1@example.test reused", "k6+2@example.test reused", "k6+3@example.test confirmed"));
  EXPECT_EQ(doc["run"]["message"], "the store was written: the 3 registered accounts hold tenant_admin");
}

}  // namespace
}  // namespace brimwell::cli_test
