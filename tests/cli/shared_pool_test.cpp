// Runs that share nothing but the store fill one pool of accounts in it
// (-accounts store:NAME) against a service that holds each address once:
// six at once with two of them killed, then the same command once more, a
// later run without a request, and -revoke of exactly the pool's grants; a
// run ended by a signal, and the run after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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

constexpr int64_t kPool = 120;

// The peers with a tenant in `db`, and what each run needs of its own: a
// working folder, HOME and state folder, and a result file there.
struct Stack {
  Stack()
      : peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name(), "--faults",
               json{{"register", {{"once_per_address", true}}}, {"confirm", {{"delay_ms", 20}}}}.dump()}) {}

  testsupport::TestDatabase db;
  PeersProcess peers;
  ScratchDir scratch;

  // The folder of run `name`, made on first use.
  std::string Folder(const std::string& name) const {
    const std::string dir = scratch / name;
    std::filesystem::create_directories(dir + "/state");
    return dir;
  }
  std::string ResultOf(const std::string& name) const { return Folder(name) + "/admins.json"; }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    const testsupport::StoreAddress store = testsupport::SharedStore();
    for (const std::string& a : {std::string("-mongo-host"), store.host, std::string("-mongo-port"),
                                 std::to_string(store.port), std::string("-mongo-db"), db.Name(),
                                 std::string("-accounts"), std::string("store:load")}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The command every run of the pool runs, in its own folder, for `count`
  // accounts, through `wrapper` when one is given.
  std::unique_ptr<Process> Start(const std::string& name, int64_t count = kPool, const std::string& timeout = "5m",
                                 const std::vector<std::string>& wrapper = {}) const {
    const std::string dir = Folder(name);
    std::vector<std::string> under = {"/usr/bin/env", "-C", dir};
    under.insert(under.end(), wrapper.begin(), wrapper.end());
    return StartBrimwellUnder(under,
                              Args({"-count", std::to_string(count), "-parallel", "4", "-otp-timeout", "60",
                                    "-timeout", timeout, "-output", "json", "-output-file", "admins.json"}),
                              {"HOME=" + dir, "XDG_STATE_HOME=" + dir + "/state", "TMPDIR=" + dir + "/state"});
  }

  // The result file of run `name`, by address.
  std::map<std::string, std::string> Result(const std::string& name) const {
    return kept::ResultAccounts(ResultOf(name));
  }
  std::map<std::string, int> Grants() const { return kept::GrantsIn(db); }
  int64_t Confirmed() const { return db.Count("brimwell_accounts", R"({"state": "confirmed"})"); }
};

TEST(SharedPoolTest, SixRunsWithTwoKilledAndTheSameCommandOnceMoreFillOnePoolOfOneHundredTwenty) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(stack.Start("run-" + std::to_string(i)));
    ASSERT_TRUE(runs.back());
  }
  // Each run's output is read as it comes, so that none waits on a full pipe.
  std::vector<Outcome> outcomes(runs.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < runs.size(); ++i) {
    readers.emplace_back([&, i] { outcomes[i] = runs[i]->Wait(300000ms); });
  }
  // Two are killed while the pool is filling.
  for (auto limit = Clock::now() + 120s; Clock::now() < limit && stack.Confirmed() < 20;) {
    std::this_thread::sleep_for(5ms);
  }
  const bool filling = stack.Confirmed() >= 20;
  runs[0]->Signal(SIGKILL);
  runs[1]->Signal(SIGKILL);
  for (auto& t : readers) t.join();
  ASSERT_TRUE(filling) << "the pool never filled";
  std::vector<std::string> succeeded;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (i < 2) {
      EXPECT_TRUE(o.signaled() || o.exit_code() == 0) << o.Describe();
    } else {
      EXPECT_EQ(o.exit_code(), 0) << o.err;
    }
    if (o.exited() && o.exit_code() == 0) succeeded.push_back("run-" + std::to_string(i));
  }
  const Outcome again = stack.Start("again")->Wait(300000ms);
  ASSERT_EQ(again.exit_code(), 0) << again.Describe();
  succeeded.push_back("again");

  const auto accounts = stack.Result("again");
  ASSERT_EQ(accounts.size(), static_cast<size_t>(kPool));
  for (const std::string& name : succeeded) EXPECT_EQ(stack.Result(name), accounts) << name << " handed over others";
  const json stats = stack.peers.Stats();
  EXPECT_EQ(stats["register"], stats["registered"]) << "an address was sent twice";
  const json confirmedAtService = stack.peers.Control("/_confirmed");
  ASSERT_TRUE(confirmedAtService.is_array());
  const auto confirmed = confirmedAtService.get<std::set<std::string>>();
  std::map<std::string, int> once;
  for (const auto& [email, uid] : accounts) {
    EXPECT_EQ(confirmed.count(uid), 1u) << email << " is not confirmed at the service";
    once[uid] = 1;
  }
  EXPECT_EQ(stack.Grants(), once);

  // A later run asks nothing of the service.
  const json before = stack.peers.Stats();
  const Outcome later = stack.Start("later")->Wait(120000ms);
  ASSERT_EQ(later.exit_code(), 0) << later.Describe();
  EXPECT_EQ(stack.Result("later"), accounts);
  const json after = stack.peers.Stats();
  for (const char* request : {"register", "confirm", "search", "info"}) {
    EXPECT_EQ(after[request], before[request]) << request;
  }

  // -revoke takes exactly the pool's grants back, and leaves another user's.
  auto grants = stack.db.Documents("user_roles");
  ASSERT_FALSE(grants.empty());
  json other = json::parse(testsupport::RelaxedJSON(grants[0]));
  other.erase("_id");
  other["uid"] = "someone-else";
  stack.db.Insert("user_roles", other.dump());
  const Outcome revoked = RunBrimwell(stack.Args({"-revoke"}), {}, 60000ms);
  ASSERT_EQ(revoked.exit_code(), 0) << revoked.Describe();
  EXPECT_THAT(revoked.err, HasSubstr("revoke: removed 120 tenant_admin grants of the "));
  EXPECT_EQ(stack.Grants(), (std::map<std::string, int>{{"someone-else", 1}}));
}

// A run ended by SIGTERM (a pod deleted or evicted) in another pid namespace,
// as a pod's retry on another node sees it: it cannot tell whether that run
// is gone, and would wait for its claims until their lease ends with the
// signalled run's -timeout. The signal's end gives them up instead: those
// whose registration was on its way or not sent become stranded (the service
// may hold them), the others' lease ends, and the next run recovers them from
// their mail without waiting.
TEST(SharedPoolTest, ARunEndedBySignalGivesItsClaimsUpAndTheNextRunWaitsForNone) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  // Four registrations at a time, each answered after 4 s, and their mail
  // 10 s after that: the run holds its claims, some registered, some on
  // their way, when the signal's grace is over, and cannot be done by then.
  ASSERT_TRUE(stack.peers.SetFaults(
      {{"register", {{"once_per_address", true}, {"delay_ms", 4000}}}, {"mail", {{"delay_ms", 10000}}}}));
  std::vector<std::string> wrapper = {"/usr/bin/unshare", "--pid", "--fork"};
  // Where the kernel refuses a pid namespace the run shares this one: the
  // next run then sees it gone, but waits 2 s before it takes its claims over.
  if (!WrapperRefused(wrapper).empty()) wrapper.clear();
  constexpr int64_t kCount = 12;
  auto signalled = stack.Start("signalled", kCount, "5m", wrapper);
  ASSERT_TRUE(signalled);
  for (auto limit = Clock::now() + 120s;
       Clock::now() < limit && stack.db.Count("brimwell_accounts", R"({"state": "registered"})") < 1;) {
    signalled->Drain(5ms);  // so that the run never waits on a full pipe
  }
  ASSERT_GE(stack.db.Count("brimwell_accounts", R"({"state": "registered"})"), 1) << signalled->Wait(1000ms).Describe();
  const pid_t pid = wrapper.empty() ? signalled->pid() : HeldPid(*signalled);
  ASSERT_GT(pid, 0);
  ExpectForcedEndBy(*signalled, pid, SIGTERM, /*asStatus=*/!wrapper.empty());

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_EQ(stack.db.Count("brimwell_accounts", R"({"state": {"$in": ["claimed", "registered", "confirming"]}, )"
                                                R"("until": {"$gt": {"$date": {"$numberLong": ")" +
                                                    std::to_string(now.count()) + R"("}}}})"),
            0)
      << "a claim of the signalled run is still leased";
  EXPECT_EQ(stack.db.Count("brimwell_accounts", R"({"state": "claimed"})"), 0)
      << "a claim whose registration may have gone out is not stranded";
  EXPECT_EQ(stack.db.Count("brimwell_accounts", R"({"state": "stranded", "why": {"$regex": "^unknown: "}})"),
            stack.db.Count("brimwell_accounts", R"({"state": "stranded"})"));

  ASSERT_TRUE(stack.peers.SetFaults({{"register", {{"once_per_address", true}}}, {"mail", json::object()}}));
  const Outcome next = stack.Start("next", kCount, "2m")->Wait(180000ms);
  ASSERT_EQ(next.exit_code(), 0) << next.Describe();
  EXPECT_THAT(next.err, Not(HasSubstr("accounts that other runs claimed"))) << next.err;
  EXPECT_THAT(next.err, HasSubstr("taking over ")) << next.err;
  EXPECT_EQ(stack.Result("next").size(), static_cast<size_t>(kCount));
  const json stats = stack.peers.Stats();
  EXPECT_EQ(stats["register"], stats["registered"]) << "an address was sent twice";
}

// An address that the service holds already (registered by another tool
// with the same pattern) is kept as taken, and the next number stands in.
TEST(SharedPoolTest, AnAddressTheServiceHoldsIsKeptAsTakenAndTheNextNumberStandsIn) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  std::vector<std::string> other = PeerArgs(stack.peers, "k6+2@example.test");
  other.push_back("-dry-run");
  Outcome o = RunBrimwell(other, {}, 60000ms);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string dir = stack.Folder("taken");
  o = StartBrimwellUnder({"/usr/bin/env", "-C", dir},
                         stack.Args({"-count", "3", "-output", "json", "-output-file", "admins.json"}))
          ->Wait(120000ms);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const auto accounts = stack.Result("taken");
  std::vector<std::string> emails;
  for (const auto& [email, uid] : accounts) emails.push_back(email);
  EXPECT_EQ(emails, (std::vector<std::string>{"k6+1@example.test", "k6+3@example.test", "k6+4@example.test"}));
  EXPECT_EQ(stack.db.Count("brimwell_accounts", R"({"n": 2, "state": "taken"})"), 1);
}

}  // namespace
}  // namespace brimwell::cli_test
