// A signal that ends a run from outside is announced at once and lets the
// run go on; a run still alive 5.5 s later ends by that signal, removing its
// temporary result file first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>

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

// Waits up to 10 s for the temporary file of `name` to be in `dir`.
bool TemporaryFileAppears(const ScratchDir& dir, const std::string& name) {
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    for (const std::string& n : dir.Names()) {
      if (n.rfind("." + name + ".tmp-", 0) == 0) return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Each signal that ends a run from outside, while the run writes its result
// file: the run is held at the file's fsync past the grace time, so the run ends
// by the signal, and the temporary file, which holds the password, is
// removed before it ends.
class SignalDuringTheResultFileTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringTheResultFileTest, TheForcedEndLeavesNoFile) {
  const int sig = GetParam();
  const rlimit noCore{0, 0};  // SIGQUIT would dump the run's core
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ScratchDir dir;
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-output-file", dir / "admin.env"});
  auto run = StartBrimwellHeldAt("fsync", false, args);
  ASSERT_TRUE(run);
  // After the confirm, so that the probe of the path at the start does not count.
  ASSERT_TRUE(run->WaitForText(Process::kErr, "registration confirmed", milliseconds(20000)))
      << run->Wait(milliseconds(1000)).Describe();
  ASSERT_TRUE(TemporaryFileAppears(dir, "admin.env")) << run->Wait(milliseconds(1000)).Describe();
  const pid_t pid = HeldPid(*run);
  ASSERT_GT(pid, 0);

  ExpectForcedEndBy(*run, pid, sig);
  EXPECT_THAT(dir.Names(), ::testing::IsEmpty()) << "a temporary or half-written file was left";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheResultFileTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

}  // namespace
}  // namespace brimwell::cli_test
