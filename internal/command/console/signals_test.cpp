#include "internal/command/console/signals.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
// called its ready function, `parent` runs with the child's pid.
template <typename Child, typename Parent>
ChildResult RunChild(Child child, Parent parent) {
  const auto start = Clock::now();
  auto process = testsupport::Process::Fork([&] { child([] { std::fputs("ready\n", stderr); }); });
  EXPECT_TRUE(process);
  if (!process) return {};
  EXPECT_TRUE(process->WaitForText(testsupport::Process::kErr, "ready\n", 30s));
  parent(process->pid());
  testsupport::Outcome o = process->Wait(60s);
  EXPECT_FALSE(o.timed_out) << o.Describe();
  return ChildResult{o.wait_status, o.out, o.ended - start};
}

// What the hook set with setBeforeForcedEnd writes, so that the test sees it ran.
void SayHookRan() {
  static const char kLine[] = "hook ran\n";
  (void)!write(STDOUT_FILENO, kLine, sizeof kLine - 1);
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
          std::this_thread::sleep_for(10s);  // a run that does not end by itself
        },
        [sig](pid_t pid) { kill(pid, sig); });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), sig);
    EXPECT_THAT(r.out, HasSubstr("\"content\":\"Got signal " + std::to_string(sig) + ", shutting down...\""));
    EXPECT_THAT(r.out, HasSubstr("\"content\":\"Still alive after 300ms, going to force kill the process...\""));
    EXPECT_THAT(r.out, HasSubstr("\"level\":\"info\""));
    EXPECT_THAT(r.out, ::testing::EndsWith("hook ran\n")) << "the hook runs last, before the end";
    EXPECT_GE(r.took, 300ms);
    EXPECT_LT(r.took, 8s) << "forced end, not the child's own end after 10 s";
  }
}

TEST(SignalHandlingTest, ARunThatEndsWithinTheGraceTimeKeepsItsStatus) {
  ChildResult r = RunChild(
      [](auto ready) {
        startSignalHandling(5s);
        ready();
        std::this_thread::sleep_for(300ms);
        _exit(3);
      },
      [](pid_t pid) {
        kill(pid, SIGINT);
        kill(pid, SIGTERM);
      });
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
        const auto end = Clock::now() + 500ms;
        volatile unsigned spin = 0;
        while (Clock::now() < end) spin = spin + 1;
        _exit(0);
      },
      [](pid_t) {});
  ASSERT_TRUE(WIFEXITED(r.status));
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
