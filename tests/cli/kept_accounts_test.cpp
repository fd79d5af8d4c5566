// Runs with an accounts file against a service that holds each address once:
// a lost mail and a killed run finished by the same command, reuse without a
// request, growth, revoking, two runs on one file, and files that end a run
// before anything is asked of anyone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/kept_stack.hpp"
#include "tests/support/repository.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace kept;

// Both runs talk to the same peers and the same accounts file, so the service's counters at the
// end cover the two together. The first run leaves one account without its code, and the second
// has to work around that address, because the service would not take it a second time.
TEST(KeptAccountsTest, ALostMailThenTheSameCommandMakesTheWholeSetWithoutRegisteringAnAddressTwice) {
  Stack stack(json{{"mail", {{"drop_first", json::array({Address(7)})}}}});
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  // A short OTP limit keeps the wait for the dropped mail to about 2 s; the value returns in the
  // error line checked below.
  Outcome o = stack.Run({"-count", "20", "-otp-timeout", "2"});
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] k6+7@example.test: poll OTP: OTP not seen within 2s\n"));
  EXPECT_THAT(o.err, HasSubstr("keeps 19 confirmed accounts for the next run\n"));
  // One missing account fails the whole set: neither a result file nor any grant may come from a
  // partial run, although the 19 confirmed accounts stay in the accounts file.
  EXPECT_FALSE(std::filesystem::exists(stack.result));
  EXPECT_EQ(stack.db.Count("user_roles"), 0);

  o = stack.Run({"-count", "20", "-otp-timeout", "2"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  // Address 7 is registered but its code never came, so it cannot be finished or registered anew.
  // The run fills the gap with a new number: 1 to 20 are used, so the twentieth account is number
  // 21.
  EXPECT_THAT(o.err, HasSubstr("[brimwell] k6+7@example.test: stranded, left out: no code mail for it since its "
                               "registration\n"));
  EXPECT_THAT(o.err, HasSubstr("[brimwell] 20 accounts: 19 reused from the accounts file, 0 recovered, 1 new\n"));
  const auto accounts = stack.Result();
  ASSERT_EQ(accounts.size(), 20u);
  EXPECT_EQ(accounts.count(Address(7)), 0u);
  EXPECT_EQ(accounts.count(Address(21)), 1u) << "the next number after the highest used";
  // Comparing whole maps catches a missing grant, a doubled one and one for a uid outside the
  // result.
  EXPECT_EQ(stack.Grants(), OnceEach(accounts));
  const json stats = stack.peers.Stats();
  // The first counter is requests received, the second registrations made: 20 from the first run
  // and 1 from the second. Were an address sent twice, the requests would pass 21.
  EXPECT_EQ(stats["register"], 21) << "no address was sent twice";
  EXPECT_EQ(stats["registered"], 21);
}

// An account whose registration is older than the service keeps its
// challenge is stranded without a word to the mailbox or the service.
TEST(KeptAccountsTest, AnAccountWhoseChallengeExpiredIsStrandedWithoutARequest) {
  Stack stack(json{{"mail", {{"drop_first", json::array({Address(1)})}}}});
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  // The dropped mail makes this run fail after registering k6+1, which leaves a registered,
  // unconfirmed account in the file to age by hand.
  ASSERT_EQ(stack.Run({"-count", "1", "-otp-timeout", "1", "-output", "shell"}).exit_code(), 1);
  // Registered an hour ago, by the file: the service said its challenge lasts 600 s.
  std::string text = ReadFile(stack.accounts);
  // The search text is 5 characters long, so `at` is the first digit of the first time in the
  // file, and the number ends at the next comma. This relies on another field following it in the
  // record.
  const size_t at = text.find("\"at\":") + 5;
  const size_t end = text.find(',', at);
  // The time is in milliseconds, so one hour is 3,600,000: 1700000000000 would become
  // 1699996400000. That is well past the 600 s, and the test need not wait for a real expiry.
  text.replace(at, end - at, std::to_string(std::stoll(text.substr(at, end - at)) - 3600 * 1000));
  // The temporary stream closes at the end of this statement, so the edited text is on disk before
  // the next run reads it.
  std::ofstream(stack.accounts, std::ios::trunc) << text;
  const std::vector<int64_t> before = stack.Requests();

  Outcome o = stack.Run({"-count", "1", "-output", "shell"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] k6+1@example.test: stranded, left out: its registration expired 600s after "
                               "it was made\n"));
  EXPECT_THAT(o.err, HasSubstr("[brimwell] registering admin k6+2@example.test @ "));
  const std::vector<int64_t> after = stack.Requests();
  // Requests gives register first and confirm second. A second try at k6+1 would raise one of
  // these differences to 2.
  EXPECT_EQ(after[0] - before[0], 1) << "one registration, k6+2's";
  EXPECT_EQ(after[1] - before[1], 1) << "no confirm for k6+1";
}

// Killed once the file holds 20 confirmations while confirms are in flight
// (each answered 100 ms late, so some are taken by the service after the
// kill): the same command ends with a set holding every account the service
// confirmed, and registers at most what was in flight anew.
TEST(KeptAccountsTest, AKilledRunLosesNoAccountTheServiceConfirmed) {
  // The delay keeps each confirm open far longer than the 1 ms between looks at the file, so the
  // loop below can catch one in flight.
  Stack stack(json{{"confirm", {{"delay_ms", 100}}}});
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  auto run = StartBrimwell(stack.Args({"-count", "60", "-parallel", "8"}));
  ASSERT_TRUE(run);
  bool killedAtTheMark = false;
  for (auto limit = Clock::now() + 60s; Clock::now() < limit && !killedAtTheMark; std::this_thread::sleep_for(1ms)) {
    // The file is read while the run writes it. A half-written last line parses to a discarded
    // value, which Count passes over, so such a read does no harm.
    const LedgerCounts now = Count(LedgerLines(stack.accounts));
    if (now.confirmed >= 20 && now.confirming > 0) {
      // SIGKILL cannot be caught, so the run gets no chance to tidy up: the next run has only what
      // was already in the file.
      run->Signal(SIGKILL);
      killedAtTheMark = true;
    }
  }
  ASSERT_TRUE(killedAtTheMark) << "never saw the file with 20 confirmations and a confirm in flight";
  const Outcome killed = run->Wait(30000ms);
  ASSERT_TRUE(killed.signaled()) << killed.Describe();
  // The file is counted again because the run may have written more between the last look and its
  // death. Only after Wait are the numbers final, and the limits below are built on them.
  const LedgerCounts atKill = Count(LedgerLines(stack.accounts));
  const size_t confirmedAtKill = atKill.confirmed, unconfirmedAtKill = atKill.registered - atKill.confirmed;
  // The confirms the kill cut off are answered by the service all the same.
  for (auto limit = Clock::now() + 30s; Clock::now() < limit; std::this_thread::sleep_for(10ms)) {
    const json s = stack.peers.Stats();
    // Once every confirm received has also succeeded, nothing is pending at the service. The
    // counters are read after this, so that late answers to the killed run are not charged to the
    // next one.
    if (s["confirmed"] == s["confirm"]) break;
  }
  const std::vector<int64_t> before = stack.Requests();

  Outcome o = stack.Run({"-count", "60", "-parallel", "8"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const auto accounts = stack.Result();
  ASSERT_EQ(accounts.size(), 60u);
  std::set<std::string> uids;
  for (const auto& [email, uid] : accounts) uids.insert(uid);
  const json confirmedAtService = stack.peers.Control("/_confirmed");
  ASSERT_TRUE(confirmedAtService.is_array());
  // Equality works both ways: an account confirmed at the service but lost by the runs would be
  // missing on the left, and an unconfirmed one in the result would be extra there.
  EXPECT_EQ(uids, confirmedAtService.get<std::set<std::string>>()) << o.err;
  EXPECT_EQ(stack.Grants(), OnceEach(accounts));
  const std::vector<int64_t> after = stack.Requests();
  const int64_t registers = after[0] - before[0], confirms = after[1] - before[1];
  // With 24 confirmed at the kill, at most 36 registrations may follow. With 8 more registered but
  // unconfirmed and 30 new registrations, at most 38 confirms may follow.
  EXPECT_LE(registers, static_cast<int64_t>(60 - confirmedAtKill));
  EXPECT_LE(confirms, registers + static_cast<int64_t>(unconfirmedAtKill)) << "no confirmed account is tried again";
  // The 8 is the value of -parallel.
  EXPECT_LE(stack.peers.Stats()["registered"].get<int64_t>(), 60 + 8) << "at most those in flight are lost";
}

// One file serves four runs in turn, for 10, 10, 15 and 3 accounts, and each is compared with the
// counters and uids of those before it.
TEST(KeptAccountsTest, AKeptSetIsReusedWithoutARequestGrownAndCutInEveryFormat) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  Outcome o = stack.Run({"-count", "10"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const auto first = stack.Result();
  ASSERT_EQ(first.size(), 10u);
  const std::vector<int64_t> made = stack.Requests();

  o = stack.Run({"-count", "10"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  // All four counters are compared, so a search or an info request would show as well as a
  // register or a confirm.
  EXPECT_EQ(stack.Requests(), made) << "no request to the service or the mailbox";
  EXPECT_THAT(o.err, HasSubstr("[brimwell] 10 accounts: 10 reused from the accounts file, 0 recovered, 0 new\n"));
  EXPECT_EQ(stack.Result(), first);
  EXPECT_EQ(stack.Grants(), OnceEach(first));

  o = stack.Run({"-count", "15", "-output", "csv"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::vector<int64_t> grown = stack.Requests();
  EXPECT_EQ(grown[0] - made[0], 5);
  EXPECT_EQ(grown[1] - made[1], 5);
  const std::vector<std::string> rows = Lines(ReadFile(stack.result));
  // One header row and 15 accounts; the loop therefore starts at 1, and row i must hold address
  // number i, in numeric order.
  ASSERT_EQ(rows.size(), 16u);
  std::map<std::string, std::string> all;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string email = rows[i].substr(0, rows[i].find(','));
    EXPECT_EQ(email, Address(static_cast<int>(i)));
    // The uid is the column after the password. The text searched for is 10 characters with its
    // commas, and the uid taken after it is 10 characters too.
    all[email] = rows[i].substr(rows[i].find(",Pw-12345,") + 10, 10);
  }
  for (const auto& [email, uid] : first) EXPECT_EQ(all[email], uid) << email;
  EXPECT_EQ(stack.Grants(), OnceEach(all));

  o = stack.Run({"-count", "3"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(stack.Requests(), grown);
  const auto cut = stack.Result();
  // A smaller count takes the lowest numbers, with the uids they had from the first run.
  EXPECT_EQ(cut, (std::map<std::string, std::string>{{Address(1), first.at(Address(1))},
                                                     {Address(2), first.at(Address(2))},
                                                     {Address(3), first.at(Address(3))}}));
}

TEST(KeptAccountsTest, RevokeRemovesOnlyTheFilesGrantsAndALaterRunGrantsThemAgain) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ASSERT_EQ(stack.Run({"-count", "3"}).exit_code(), 0);
  const auto kept = stack.Result();
  // Another user's grant beside them, made by a run without the file.
  std::vector<std::string> other = stack.Args({});
  // Args puts these three options and their values last, six strings in all. A change to their
  // order or number there must be matched here.
  other.resize(other.size() - 6);  // without -accounts, -output and -output-file
  other.insert(other.end(), {"-email", "other@example.test"});
  Outcome o = RunBrimwell(other);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  ASSERT_EQ(stack.Grants().size(), 4u);
  const std::vector<int64_t> requests = stack.Requests();

  o = stack.Run({"-revoke"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] revoke: removed 3 tenant_admin grants of the 3 accounts of " +
                               stack.accounts + " (tenant_id="));
  EXPECT_EQ(stack.Requests(), requests) << "no request to the service";
  const auto left = stack.Grants();
  ASSERT_EQ(left.size(), 1u) << "the other user's grant";
  for (const auto& [email, uid] : kept) EXPECT_EQ(left.count(uid), 0u) << email;
  // The result file still holds what the first run wrote.
  EXPECT_EQ(stack.Result(), kept) << "-revoke writes no result";

  // Its report names the tenant as its message does; -count, which it does not use, is no fault.
  const std::string report = stack.scratch / "revoke.json";
  // Revoking again finds nothing to remove and still succeeds, with a count of 0.
  o = stack.Run({"-revoke", "-report", report, "-count", "2", "-output", "shell"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] revoke: removed 0 tenant_admin grants"));
  const json revoked = json::parse(ReadFile(report), nullptr, false);
  ASSERT_TRUE(revoked["store"]["tenant_id"].is_string()) << ReadFile(report);
  EXPECT_THAT(o.err, HasSubstr("(tenant_id=" + revoked["store"]["tenant_id"].get<std::string>() + ")\n"));
  ASSERT_EQ(stack.Run({"-count", "3"}).exit_code(), 0);
  // The counters are those from before the first revoke, so this covers both revokes and the new
  // run.
  EXPECT_EQ(stack.Requests(), requests) << "granted again without registering";
  EXPECT_EQ(stack.Grants().size(), 4u);
  EXPECT_EQ(stack.Result(), kept);
}

// The second run waits for the first, which holds the file while its mail
// comes late, then reuses what the first made.
TEST(KeptAccountsTest, TwoRunsOnOneFileTakeTurns) {
  // The late mail keeps the first run busy, and the file locked, long enough for the second to
  // find it so.
  Stack stack(json{{"mail", {{"delay_ms", 1000}}}});
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  auto first = StartBrimwell(stack.Args({"-count", "5"}));
  ASSERT_TRUE(first);
  for (auto limit = Clock::now() + 30s; Clock::now() < limit; std::this_thread::sleep_for(5ms)) {
    // A registration in the file shows that the first run has the lock. Started sooner, the second
    // run might take it first and the roles would swap.
    if (ReadFile(stack.accounts).find("\"registered\"") != std::string::npos) break;
  }
  // The later -output-file replaces the one from Args, so the two results can be compared byte for
  // byte.
  Outcome o = stack.Run({"-count", "5", "-output-file", stack.scratch / "second.json"});
  const Outcome firstOutcome = first->Wait(120000ms);
  ASSERT_EQ(firstOutcome.exit_code(), 0) << firstOutcome.Describe();
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] waiting for the accounts file " + stack.accounts + ", locked by pid " +
                               std::to_string(first->pid()) + "\n"));
  EXPECT_THAT(o.err, HasSubstr("5 accounts: 5 reused from the accounts file"));
  EXPECT_EQ(ReadFile(stack.result), ReadFile(stack.scratch / "second.json"));
  EXPECT_EQ(stack.peers.Stats()["registered"], 5);
  EXPECT_EQ(stack.Grants().size(), 5u);
}

// Each ends with status 2 and a line naming the file, before the store or
// the service is asked anything, and leaves the file as it was.
TEST(KeptAccountsTest, AFileThatCannotBeUsedEndsTheRunBeforeAnyRequest) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ASSERT_EQ(stack.Run({"-count", "2", "-dry-run"}).exit_code(), 0);
  const std::string made = ReadFile(stack.accounts);
  const std::string corrupt = stack.scratch / "corrupt.jsonl";
  {
    std::vector<std::string> lines = Lines(made);
    lines.insert(lines.begin() + 2, "{\"note\":\"edited by hand\"}");
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::ofstream(corrupt) << text;
  }
  std::filesystem::create_symlink(stack.accounts, stack.scratch / "link.jsonl");
  // Each case spoils one thing against a file that is otherwise good. The link points to the valid
  // file, and the result's path is the accounts file spelled with an extra "./", so comparing the
  // plain strings would not find the clash.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the last line
  } cases[] = {
      {"another tenant's file", {"-tenant", "other-tenant"},
       "[brimwell] accounts file: " + stack.accounts + " holds the accounts of another setup: -tenant \"k6-tenant\" "
       "there, \"other-tenant\" here; give this run an accounts file of its own"},
      {"another database's file", {"-mongo-db", "other_db"}, "-mongo-db \"" + stack.db.Name() + "\" there"},
      {"another password", {"-password", "Pw-other"}, "-password is not the one its accounts were registered with"},
      {"a foreign line", {"-accounts", corrupt}, "[brimwell] accounts file: " + corrupt + " line 3: not an accounts record"},
      {"a symbolic link", {"-accounts", stack.scratch / "link.jsonl"}, "link.jsonl is a symbolic link"},
      {"a folder that cannot be written", {"-accounts", stack.scratch / "missing/accounts.jsonl"},
       "[brimwell] accounts file: cannot create " + (stack.scratch / "missing/accounts.jsonl")},
      {"the result's file", {"-output-file", stack.scratch / "./accounts.jsonl"},
       "accounts.jsonl is the -output-file too: give the result a file of its own"},
      {"revoking a file that is not there", {"-accounts", stack.scratch / "none.jsonl", "-revoke"}, "none.jsonl does not exist"},
  };
  const std::vector<int64_t> requests = stack.Requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The case's own options follow the count and so override the defaults. The file holds 2
    // accounts and 3 are asked for, so a run that went on by mistake would have to register one
    // and show in the counters.
    args.insert(args.begin(), {"-count", "3"});
    Outcome o = stack.Run(args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), HasSubstr(c.want));
    EXPECT_THAT(o.out, Not(HasSubstr("DocumentDB"))) << "the store was not asked";
  }
  EXPECT_EQ(stack.Requests(), requests);
  // Checked once after all the cases: the accounts file is unchanged to the byte, and the refused
  // runs created neither the missing file nor the missing folder.
  EXPECT_EQ(ReadFile(stack.accounts), made);
  EXPECT_FALSE(std::filesystem::exists(stack.scratch / "none.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(stack.scratch / "missing"));
}

}  // namespace
}  // namespace brimwell::cli_test
