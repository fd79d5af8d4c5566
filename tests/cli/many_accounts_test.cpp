// Runs that make many accounts at once: every account granted exactly once
// and handed over in address order, rate limits waited out, and a run that
// cannot finish every account writing nothing and granting nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/repository.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The peers with a tenant in `db`, and the arguments of a full run against both.
struct Stack {
  // The order of these two members matters: peers takes db.Name() in its initialiser, so db must
  // be built first. Destruction runs the other way, so the peers process object goes before the
  // database it was pointed at.
  testsupport::TestDatabase db;
  PeersProcess peers{{"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()}};

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    const testsupport::StoreAddress store = testsupport::SharedStore();
    // The literals are wrapped in std::string because the braced list needs one element type for
    // the loop to deduce.
    for (const std::string& a : {std::string("-mongo-host"), store.host, std::string("-mongo-port"),
                                 std::to_string(store.port), std::string("-mongo-db"), db.Name()}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The uids holding a grant, each with its number of grants.
  std::map<std::string, int> GrantsByUID() const {
    // A document without a uid is counted under the empty key instead of being skipped. It then
    // shows up as an entry that no expected map holds, and a uid granted twice shows up as 2 where
    // 1 is expected.
    std::map<std::string, int> grants;
    for (const auto& g : db.Documents("user_roles")) ++grants[repotest::TextOf(g, "uid").value_or("")];
    return grants;
  }
};

// Counts lines, not occurrences: a line that holds `part` twice still adds 1, since the comparison
// gives 0 or 1.
int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (const std::string& line : Lines(text)) n += line.find(part) != std::string::npos;
  return n;
}

TEST(ManyAccountsTest, FiftyAccountsGrantedOnceEachInAddressOrderAndARerunGrantsItsOwnOnce) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ScratchDir scratch;
  const std::string file = scratch / "admins.json";
  Outcome o = RunBrimwell(stack.Args({"-count", "50", "-parallel", "8", "-output", "json", "-output-file", file}), {},
                          milliseconds(120000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << "no terminal, no control sequences";
  EXPECT_THAT(o.err, HasSubstr("[brimwell] registered 50/50 \xc2\xb7 confirmed 50/50 \xc2\xb7 waiting for mail 0\n"));
  EXPECT_THAT(o.err, HasSubstr("[brimwell] tenant_admin role_id="));

  const auto admins = nlohmann::json::parse(ReadFile(file));
  ASSERT_EQ(admins.size(), 50u);
  std::set<std::string> uids;
  for (size_t i = 0; i < admins.size(); ++i) {
    EXPECT_EQ(admins[i]["ADMIN_EMAIL"], "k6+" + std::to_string(i + 1) + "@example.test");
    EXPECT_EQ(admins[i]["ADMIN_PASSWORD"], "Pw-12345");
    EXPECT_FALSE(admins[i]["ADMIN_TENANT_ID"].get<std::string>().empty());
    uids.insert(admins[i]["ADMIN_UID"].get<std::string>());
  }
  EXPECT_EQ(uids.size(), 50u);
  std::map<std::string, int> want;
  for (const std::string& uid : uids) want[uid] = 1;
  EXPECT_EQ(stack.GrantsByUID(), want);
  const auto stats = stack.peers.Stats();
  EXPECT_EQ(stats["registered"], 50);
  EXPECT_EQ(stats["confirmed"], 50);

  // The same addresses again, as CSV: new accounts at the service, each
  // granted once beside the first run's.
  const std::string csv = scratch / "admins.csv";
  o = RunBrimwell(stack.Args({"-count", "50", "-output", "csv", "-output-file", csv}), {}, milliseconds(120000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::vector<std::string> rows = Lines(ReadFile(csv));
  ASSERT_EQ(rows.size(), 51u);
  EXPECT_EQ(rows[0], "ADMIN_EMAIL,ADMIN_PASSWORD,ADMIN_UID,ADMIN_TENANT_ID\r");
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_THAT(rows[i], MatchesRegex("k6\\+" + std::to_string(i) + "@example\\.test,Pw-12345,k6[0-9]+,.+\r"));
    want[rows[i].substr(rows[i].find(",Pw-12345,") + 10, 10)] = 1;
  }
  EXPECT_EQ(want.size(), 100u);
  EXPECT_EQ(stack.GrantsByUID(), want);
}

TEST(ManyAccountsTest, OneAddressWhoseMailNeverComesFailsTheRunWithoutResultOrGrant) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  // With times 1 a single mail is lost and the other four arrive. Which account loses it is left
  // open, hence the [1-5] in the pattern below.
  ASSERT_TRUE(stack.peers.SetFaults({{"mail", {{"drop", true}, {"times", 1}}}}));
  ScratchDir scratch;
  // The mailbox wait is cut to 2 seconds so that the lost mail ends the run soon; the same figure
  // returns in the expected message.
  Outcome o = RunBrimwell(
      stack.Args({"-count", "5", "-otp-timeout", "2", "-output", "json", "-output-file", scratch / "admins.json"}));
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(CountLines(o.err, ": poll OTP: OTP not seen within 2s"), 1) << o.err;
  EXPECT_THAT(Lines(o.err), Contains(MatchesRegex("\\[brimwell\\] k6\\+[1-5]@example\\.test: poll OTP: OTP not seen "
                                                  "within 2s")));
  EXPECT_EQ(LastMessage(o.err),
            "[brimwell] 1 of 5 accounts failed; 5 were registered at the service anyway; nothing was granted and no "
            "result written");
  EXPECT_TRUE(scratch.Names().empty());
  // Four accounts could have been granted. Empty collections show that the run holds back all
  // grants, not just the failed account's.
  EXPECT_EQ(stack.db.Count("user_roles"), 0);
  EXPECT_EQ(stack.db.Count("roles"), 0) << "the store phase runs only when every account is confirmed";
}

// The summary counts an account as registered only when the service said
// so, and gives an upper bound when a registration got no answer that tells.
TEST(ManyAccountsTest, TheSummarySaysHowManyMayBeRegisteredWhenAnswersAreMissing) {
  // How the summaries add up for three accounts: a 400 is a clear refusal, so none counts as
  // registered. With two 502 answers and one success, one is certain and two are open, giving "up
  // to 3 (1 for certain)". With every answer later than the deadline, all three are open and none
  // is certain.
  const struct {
    const char* name;
    nlohmann::json faults;
    std::string summary;
  } cases[] = {
      {"refused", {{"register", {{"status", 400}}}}, "3 of 3 accounts failed; 0 were registered at the service anyway"},
      {"service failed twice",
       {{"register", {{"status", 502}, {"times", 2}}}},
       "2 of 3 accounts failed; up to 3 may be registered at the service anyway (1 for certain)"},
      // Registered by the service after the run stopped waiting for the answer.
      {"no answer before the deadline",
       {{"register", {{"delay_ms", 3000}}}},
       "3 of 3 accounts failed; up to 3 may be registered at the service anyway (0 for certain)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh peers for each case, so that neither faults nor registrations carry over to the next.
    PeersProcess peers;
    ASSERT_TRUE(peers.ok()) << peers.Log();
    ASSERT_TRUE(peers.SetFaults(c.faults));
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    // The deadline of 1500 ms lies well below the 3000 ms delay of the last case, so no
    // registration there can be answered in time.
    args.insert(args.end(), {"-dry-run", "-count", "3", "-timeout", "1500ms", "-output", "json"});
    Outcome o = RunBrimwell(args);
    ASSERT_EQ(o.exit_code(), 1) << o.Describe();
    EXPECT_EQ(LastMessage(o.err), "[brimwell] " + c.summary + "; nothing was granted and no result written");
  }
}

TEST(ManyAccountsTest, ADeadlineThatEndsMidwayNamesEveryUnfinishedAccountAndWritesNothing) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
  // Only the confirm step is slow, and its 4000 ms exceed the 1500 ms deadline. The registrations
  // have been answered by then, which is why the summary gives a plain 3 and no upper bound.
  ASSERT_TRUE(peers.SetFaults({{"confirm", {{"delay_ms", 4000}}}}));
  ScratchDir scratch;
  std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
  for (const char* a : {"-dry-run", "-count", "3", "-timeout", "1500ms", "-output", "csv", "-output-file"}) {
    args.push_back(a);
  }
  args.push_back(scratch / "admins.csv");
  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  // One line for each account: the deadline must not be reported just once for the whole run.
  EXPECT_EQ(CountLines(o.err, ": register/confirm: Post "), 3) << o.err;
  EXPECT_EQ(CountLines(o.err, "context deadline exceeded"), 3) << o.err;
  EXPECT_THAT(LastMessage(o.err), HasSubstr("3 of 3 accounts failed; 3 were registered at the service anyway"));
  EXPECT_TRUE(scratch.Names().empty());
  EXPECT_EQ(o.out, "");
}

// Rate limits are waited out in runs of one and of many; waits are counted
// by their lines and the requests the peers saw, never timed.
TEST(RateLimitRunTest, TooManyRequestsIsTriedAgainWithAndWithoutRetryAfter) {
  const struct {
    const char* name;
    nlohmann::json faults;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> waitLines;  // in order
    // Requests as the peers count them, refused ones included. Two 429 answers and then a success
    // make 3 registers for one account; for three accounts the same two refusals make 3 + 2 = 5.
    int registers, confirms;
  } cases[] = {
      {"one account, back-off",
       {{"register", {{"status", 429}, {"times", 2}}}},
       {},
       0,
       {"[brimwell] register: HTTP 429, trying again in 500ms", "[brimwell] register: HTTP 429, trying again in 1s"},
       3,
       1},
      {"one account, Retry-After in seconds on confirm",
       {{"confirm", {{"status", 503}, {"retry_after", "1"}, {"times", 1}}}},
       {},
       0,
       {"[brimwell] register/confirm: HTTP 503, trying again in 1s"},
       1,
       2},
      {"one account, Retry-After as a date in the past",
       {{"register", {{"status", 429}, {"retry_after", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"times", 1}}}},
       {},
       0,
       {"[brimwell] register: HTTP 429, trying again in 0s"},
       2,
       1},
      {"503 without Retry-After is not retried",
       {{"register", {{"status", 503}, {"body", "busy"}, {"times", 1}}}},
       {},
       1,
       {},
       1,
       0},
      {"a wait beyond the deadline is not taken",
       {{"register", {{"status", 429}, {"retry_after", "30"}, {"body", "slow down"}}}},
       {"-timeout", "5s"},
       1,
       {},
       1,
       0},
      {"three accounts",
       {{"register", {{"status", 429}, {"times", 2}}}},
       {"-count", "3", "-output", "json"},
       0,
       {},
       5,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeersProcess peers;
    ASSERT_TRUE(peers.ok()) << peers.Log();
    ASSERT_TRUE(peers.SetFaults(c.faults));
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    args.push_back("-dry-run");
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunBrimwell(args);
    ASSERT_EQ(o.exit_code(), c.exitCode) << o.Describe();
    std::vector<std::string> waits;
    for (const std::string& line : Lines(o.err)) {
      if (line.find("trying again in") != std::string::npos) waits.push_back(line);
    }
    // Picks out the case of several accounts, which lists no wait lines because their order and
    // their delays depend on which account is refused. The 3 is that case's -count: 5 requests
    // less 3 first tries leave 2 waits. The failing cases also list no lines, but they have one
    // register and go to the other branch, where an empty list means that no wait took place.
    if (c.waitLines.empty() && c.registers > 1) {
      EXPECT_EQ(waits.size(), static_cast<size_t>(c.registers - 3)) << o.err;
      for (const std::string& w : waits) EXPECT_THAT(w, MatchesRegex("\\[brimwell\\] k6\\+[1-3]@example\\.test: register: HTTP 429, trying again in .*"));
    } else {
      EXPECT_EQ(waits, c.waitLines) << o.err;
    }
    const auto stats = peers.Stats();
    EXPECT_EQ(stats["register"], c.registers);
    EXPECT_EQ(stats["confirm"], c.confirms);
    // Both failing cases have a single account, so the last message is the service's own answer
    // and not the summary of many accounts.
    if (c.exitCode != 0) {
      EXPECT_THAT(LastMessage(o.err), MatchesRegex("\\[brimwell\\] register: HTTP (429|503): .*"));
    }
  }
}

TEST(ManyAccountsTest, ShellOutputCarriesOneAccountOnly) {
  // No -output is given, so this also relies on shell being the default form. No peers are
  // started: the run has to refuse the combination from its arguments alone.
  Outcome o = RunBrimwell({"-count", "2", "-dry-run"});
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("-output shell carries one account: with -count 2 use -output json or -output csv"));
}

// On a terminal the progress is one line drawn in place; with TERM=dumb it is
// plain lines without a control sequence. The terminal is script(1)'s.
TEST(ManyAccountsTest, OnATerminalTheProgressIsOneLiveLine) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ASSERT_TRUE(peers.SetFaults({{"mail", {{"delay_ms", 800}}}}));  // a phase that lasts several redraws
  ScratchDir scratch;
  for (const std::string term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    for (const std::string a : {"-dry-run", "-count", "20", "-output", "json", "-output-file"}) args.push_back(a);
    args.push_back(scratch / (term + ".json"));
    // The words are put in single quotes without any escaping, so none of these arguments may hold
    // a single quote. With exec, brimwell takes the place of the shell that script starts.
    std::string command = "exec '" + BuildBinary("brimwell") + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    // The option -e makes script return the command's exit status, without which the check below
    // would say nothing about brimwell. The recording goes to /dev/null; what the terminal shows
    // is read from script's standard output, so both of brimwell's streams arrive in o.out.
    auto run = Process::Start({"/usr/bin/script", "-qefc", command, "/dev/null"}, BaseEnvironment({"TERM=" + term}));
    ASSERT_TRUE(run);
    Outcome o = run->Wait(milliseconds(60000));
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.out, HasSubstr("[brimwell] 20 registrations confirmed after ")) << o.Describe();
    if (term == "dumb") {
      EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.Describe();
      EXPECT_THAT(o.out, HasSubstr("[brimwell] registered 20/20 \xc2\xb7 confirmed 20/20")) << o.Describe();
    } else {
      // A carriage return and then ESC[K go back to the start of the line and erase it, which is
      // how the line is redrawn in place. The state with 20 registered and none confirmed lasts
      // long enough to be drawn because the mail is held back for 800 ms.
      EXPECT_THAT(o.out, HasSubstr("\r\x1b[K[brimwell] registered 20/20 \xc2\xb7 confirmed 0/20 \xc2\xb7 "
                                   "waiting for mail 20"))
          << o.Describe();
    }
  }
}

}  // namespace
}  // namespace brimwell::cli_test
