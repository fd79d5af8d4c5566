// Signals while the seed is writing: the signal is announced at once; a run
// that can finish does so with its own status, one held by a store that
// stopped answering (or one slow enough to outlast the grace) ends by the
// same signal 5.5 s later, and gives the seed lock back first. (The same
// during the mailbox poll and the result file's write is in tests/cli.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>

#include "tests/faults/fault_run.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::fault_test {
namespace {

using cli_test::PeersProcess;
using testsupport::Outcome;
using testsupport::Process;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const char kSeedLock[] = "brimwell_locks";

struct SignalCase {
  int sig;
  bool store_stalls;
};

std::string Name(const SignalCase& c) {
  return std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM") + (c.store_stalls ? "_store_stalled" : "_store_answers");
}
std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << Name(c); }
std::string CaseName(const ::testing::TestParamInfo<SignalCase>& info) { return Name(info.param); }

class SeedSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SeedSignalTest, AnnouncedAtOnceThenOwnStatusOrForcedEnd) {
  const SignalCase& c = GetParam();
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  StoreAddress shared = SharedStore();
  testsupport::Relay proxy(shared.host, shared.port);
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  // Held by the proxy once the seed has begun, so that the signal comes
  // while the seed is writing; a store that answers is let through once the
  // signal is announced.
  auto run = StartSeeding(peers, proxy, db.Name(), "tn_signalled");
  ASSERT_TRUE(run);
  auto signalled = Clock::now();
  run->Signal(c.sig);
  const std::string announcement = "Got signal " + std::to_string(c.sig) + ", shutting down...";
  EXPECT_TRUE(run->WaitForText(Process::kOut, announcement, milliseconds(4000)));
  if (!c.store_stalls) proxy.Ungate();
  Outcome o = run->Wait(milliseconds(20000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  auto after = o.ended - signalled;

  // A run that answers may still be ended by the signal when the store is
  // slow enough that the run outlasts the 5.5 s: either outcome is correct,
  // each is checked for what it must show.
  const bool forced = c.store_stalls || o.signaled();
  if (forced) {
    ASSERT_TRUE(o.signaled()) << o.Describe();
    EXPECT_EQ(o.term_signal(), c.sig);
    EXPECT_GE(after, milliseconds(5400));
    EXPECT_LT(after, milliseconds(20000)) << "forced end, not the run's deadline";
    EXPECT_THAT(o.out, HasSubstr("Still alive after 5.5s, going to force kill the process..."));
    EXPECT_THAT(ExportLines(o.out), IsEmpty());
  } else {
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.out, Not(HasSubstr("Still alive")));
    EXPECT_THAT(ExportLines(o.out), SizeIs(4));
  }
}

INSTANTIATE_TEST_SUITE_P(Seed, SeedSignalTest,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGINT, true}, SignalCase{SIGTERM, true}),
                         CaseName);

// Each signal that ends a run from outside, while the run holds the seed
// lock: the relay holds the catalog's upsert (the run's first write after the
// lease) and lets every other connection through, so the run is still inside
// its lease when the grace time is up, and the forced end can give it back
// over another connection.
class SignalAtTheLeaseTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalAtTheLeaseTest, TheForcedEndGivesTheLeaseBack) {
  const int sig = GetParam();
  const rlimit noCore{0, 0};  // SIGQUIT would dump the run's core
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  StoreAddress shared = SharedStore();
  testsupport::Relay proxy(shared.host, shared.port);
  proxy.HoldWhenSent("upsert");
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = cli_test::PeerArgs(peers);
  auto store = StoreArgs("127.0.0.1", proxy.Port(), db.Name());
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", "tn_signal_at_lease"});
  auto run = cli_test::StartBrimwell(args);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForStoreLog(*run, kSeedLock, "InsertOne - ok")) << run->Wait(milliseconds(1000)).Describe();
  for (auto until = Clock::now() + std::chrono::seconds(20); !proxy.Holding() && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(proxy.Holding()) << run->Wait(milliseconds(1000)).Describe();
  ASSERT_EQ(db.Count(kSeedLock), 1);

  Outcome o = cli_test::ExpectForcedEndBy(*run, run->pid(), sig);
  EXPECT_THAT(o.out, HasSubstr("mongo(brimwell_locks) - DeleteOne - ok"));
  EXPECT_EQ(db.Count(kSeedLock), 0) << "the lease was left behind";
  EXPECT_THAT(ExportLines(o.out), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtTheLeaseTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

}  // namespace
}  // namespace brimwell::fault_test
