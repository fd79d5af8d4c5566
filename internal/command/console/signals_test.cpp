#include "internal/command/console/signals.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/process.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct ChildResult {
  int status = 0;
  std::string out;  // the child's standard output
  Clock::duration took{};
};

// Runs `child` in a forked copy of the test process. Once the child has
// called its ready function, `parent` runs with the child's process.
template <typename Child, typename Parent>
ChildResult RunChild(Child child, Parent parent) {
  const auto start = Clock::now();
  auto process = testsupport::Process::Fork([&] { child([] { std::fputs("ready\n", stderr); }); });
  EXPECT_TRUE(process);
  if (!process) return {};
  EXPECT_TRUE(process->WaitForText(testsupport::Process::kErr, "ready\n", 30s));
  parent(*process);
  testsupport::Outcome o = process->Wait(60s);
  EXPECT_FALSE(o.timed_out) << o.Describe();
  return ChildResult{o.wait_status, o.out, o.ended - start};
}

// What the hook set with setBeforeForcedEnd writes, so that the test sees it
// ran and with which signal.
void SayHookRan(int sig) {
  const std::string line = "hook ran for " + std::to_string(sig) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

TEST(SignalHandlingTest, EachSignalIsLoggedAndEndsTheProcessAfterTheGraceTimeAndTheHook) {
  // SIGQUIT and SIGXCPU would dump the child's core.
  const rlimit noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    ChildResult r = RunChild(
        [](auto ready) {
          startSignalHandling(300ms);
          setBeforeForcedEnd(SayHookRan);
          ready();
          for (;;) pause();  // a run that does not end by itself
        },
        [sig](testsupport::Process& child) { child.Signal(sig); });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), sig);
    EXPECT_THAT(r.out, HasSubstr("\"content\":\"Got signal " + std::to_string(sig) + ", shutting down...\""));
    EXPECT_THAT(r.out, HasSubstr("\"content\":\"Still alive after 300ms, going to force kill the process...\""));
    EXPECT_THAT(r.out, HasSubstr("\"level\":\"info\""));
    EXPECT_THAT(r.out, ::testing::EndsWith("hook ran for " + std::to_string(sig) + "\n"))
        << "the hook runs last, before the end";
    EXPECT_GE(r.took, 300ms);
  }
}

TEST(SignalHandlingTest, ARunThatEndsWithinTheGraceTimeKeepsItsStatus) {
  // The child ends when the test has seen the signals announced: well
  // within a grace time far longer than the test.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  ChildResult r = RunChild(
      [&done](auto ready) {
        startSignalHandling(1h);
        ready();
        char go;
        _exit(read(done[0], &go, 1) == 1 ? 3 : 4);
      },
      [&done](testsupport::Process& child) {
        child.Signal(SIGINT);
        child.Signal(SIGTERM);
        EXPECT_TRUE(child.WaitForText(testsupport::Process::kOut, "Got signal " + std::to_string(SIGTERM), 30s));
        EXPECT_EQ(write(done[1], "x", 1), 1);
      });
  close(done[0]);
  close(done[1]);
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  EXPECT_THAT(r.out, HasSubstr("Got signal"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Still alive")));
}

TEST(StatReporterTest, WritesTheStatLineEveryPeriod) {
  ChildResult r = RunChild(
      [](auto ready) {
        startStatReporter(200ms);
        ready();
        // Keep one core busy so the CPU figure has something to show.
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      },
      [](testsupport::Process& child) {
        // Ended once two lines are out, however long the reporter waits for its turns.
        const auto until = Clock::now() + 30s;
        while (std::count(child.out().begin(), child.out().end(), '\n') < 2 && Clock::now() < until) {
          child.Drain(50ms);
        }
        child.Signal(SIGKILL);
      });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  std::vector<nlohmann::json> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(nlohmann::json::parse(r.out.substr(at, nl - at)));
  }
  ASSERT_GE(lines.size(), 2u) << r.out;
  const std::regex shape(R"(CPU: (\d+)m, MEMORY: Alloc=\d+\.\dMi, TotalAlloc=\d+\.\dMi, Sys=\d+\.\dMi, NumGC=0)");
  for (const auto& line : lines) {
    EXPECT_EQ(line["level"], "stat");
    std::smatch m;
    const std::string content = line["content"];
    ASSERT_TRUE(std::regex_match(content, m, shape)) << content;
    EXPECT_GT(std::stol(m[1]), 100) << content;
  }
}

}  // namespace
}  // namespace brimwell::cmd
