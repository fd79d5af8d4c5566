// SIGINT and SIGTERM while the seed is writing: the signal is announced at
// once; a run that can finish does so with its own status, one held by a
// store that stopped answering (or one slow enough to outlast the grace)
// ends by the same signal 5.5 s later. (The
// same during the mailbox poll is in tests/cli.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace brimwell::fault_test
