// An interrupt or termination signal is announced at once and lets the run go
// on; a run still alive 5.5 s later ends by that signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;

struct SignalledRun {
  Outcome outcome;
  Clock::time_point signalled;
  bool announced_at_once = false;
};

// A dry run whose mail never arrives, stopped at the poll with `sig`. With
// `refuseAfterSignal` the mailbox refuses the login once the signal has been
// announced, which ends the poll at its next look.
SignalledRun SignalDuringPoll(int sig, bool refuseAfterSignal) {
  SignalledRun run;
  PeersProcess peers;
  if (!peers.ok() || !peers.SetFaults({{"mail", {{"drop", true}}}})) return run;
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "30"});
  auto p = StartBrimwell(args);
  if (!p->WaitForText(Process::kErr, "challenge_id=", milliseconds(10000))) {
    run.outcome = p->Wait(milliseconds(1000));
    return run;
  }
  run.signalled = Clock::now();
  p->Signal(sig);
  const std::string announcement = "Got signal " + std::to_string(sig) + ", shutting down...";
  run.announced_at_once = p->WaitForText(Process::kOut, announcement, milliseconds(4000));
  if (refuseAfterSignal) {
    EXPECT_TRUE(peers.SetFaults({{"search", {{"status", 401}}}}));
  }
  run.outcome = p->Wait(milliseconds(20000));
  return run;
}

class ForcedEndTest : public ::testing::TestWithParam<int> {};

TEST_P(ForcedEndTest, RunStillPollingEndsBySignalAfterFiveAndAHalfSeconds) {
  const int sig = GetParam();
  SignalledRun run = SignalDuringPoll(sig, false);
  const Outcome& o = run.outcome;
  ASSERT_TRUE(run.announced_at_once) << o.Describe();
  ASSERT_TRUE(o.signaled()) << o.Describe();
  EXPECT_EQ(o.term_signal(), sig);
  auto after = o.ended - run.signalled;
  EXPECT_GE(after, milliseconds(5400));
  EXPECT_LT(after, milliseconds(20000)) << "forced end, not the 30 s poll";
  EXPECT_THAT(o.out, HasSubstr("Still alive after 5.5s, going to force kill the process..."));
  EXPECT_EQ(o.out.find("export "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForcedEndTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(SignalTest, RunEndingSoonerKeepsItsOwnStatus) {
  SignalledRun run = SignalDuringPoll(SIGINT, true);
  const Outcome& o = run.outcome;
  ASSERT_TRUE(run.announced_at_once) << o.Describe();
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(LastMessage(o.err), "[brimwell] poll OTP: the mailbox refused the login (HTTP 401)");
  EXPECT_EQ(o.out.find("Still alive"), std::string::npos);
}

}  // namespace
}  // namespace brimwell::cli_test
