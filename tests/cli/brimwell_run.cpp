/*
 * Helpers for tests that run the brimwell binary as a child process and judge its output, files
 * and way of ending. The Start functions build an argument vector and meet in StartBrimwellUnder,
 * where a wrapper command may precede the binary. A run held at a system call is a child of the
 * holder process, so signalling it takes the pid from HeldPid, while output and outcome are read
 * from the holder.
 */
#include "tests/cli/brimwell_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tcp.hpp"

namespace brimwell::cli_test {

// A missing file reads as an empty string, the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Needs a running test, whose name goes into the path. Two of these in one test share a folder,
// and the second empties it.
ScratchDir::ScratchDir() {
  // A parameterised test's name holds a '/' ("Name/case"): one folder, not
  // a folder in a folder that the removal below would leave behind.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  path_ = std::filesystem::temp_directory_path() / ("brimwell-cli-" + std::to_string(getpid()) + "-" + name);
  // Clears what an earlier process with the same pid and test name may have left.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() { std::filesystem::remove_all(path_); }

// Bare names of the direct entries, in no particular order; sort before comparing with a list.
std::vector<std::string> ScratchDir::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
  return names;
}

std::vector<std::string> PeerArgs(const PeersProcess& peers, const std::string& email) {
  return {"-base", peers.api_url(), "-mailhog", peers.mail_url(), "-email", email, "-password", "Pw-12345"};
}

std::unique_ptr<Process> StartBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return StartBrimwellUnder({}, args, env);
}

std::unique_ptr<Process> StartBrimwellUnder(const std::vector<std::string>& wrapper,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(BuildBinary("brimwell"));
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv, BaseEnvironment(env));
}

// Tries the wrapper on a command that does nothing. An empty result means it works here; otherwise
// the text says why not. The wrapper must not be empty.
std::string WrapperRefused(const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back("/bin/true");
  auto p = Process::Start(argv, BaseEnvironment());
  if (!p) return "could not start " + wrapper.front();
  Outcome o = p->Wait(milliseconds(10000));
  return o.exit_code() == 0 ? "" : o.Describe();
}

// Empty when no library is readable. Check for that: an empty wrapper starts the binary directly,
// on the real clock.
std::vector<std::string> FakeClockWrapper(const std::string& offset) {
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                          "/usr/local/lib/faketime/libfaketime.so.1"}) {
    if (access(lib, R_OK) == 0) {
      return {"/usr/bin/env", std::string("LD_PRELOAD=") + lib, "FAKETIME=" + offset};
    }
  }
  return {};
}

std::unique_ptr<Process> StartBrimwellHeldAt(const std::string& call, bool after, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  // The leak checker cannot stop a traced thread; the runs held here end by
  // a signal or a failure, where it does not run anyway.
  std::vector<std::string> quiet = env;
  // Options already set are kept and ours goes last, where it overrides an earlier value: "a=1"
  // becomes "a=1:detect_leaks=0".
  const char* asan = std::getenv("ASAN_OPTIONS");
  quiet.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0");
  return StartBrimwellUnder({BuildBinary("hold-at-syscall"), call, after ? "exit" : "enter", "--"}, args, quiet);
}

// The children file stays empty until the holder has forked, hence the polling. After ten seconds
// without a child the result is 0, which must not reach kill(): there it means the caller's whole
// process group.
pid_t HeldPid(const Process& holder) {
  const std::string children =
      "/proc/" + std::to_string(holder.pid()) + "/task/" + std::to_string(holder.pid()) + "/children";
  const auto deadline = testsupport::Clock::now() + std::chrono::seconds(10);
  while (testsupport::Clock::now() < deadline) {
    pid_t pid = 0;
    if (std::ifstream(children) >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}

Outcome ExpectForcedEndBy(Process& run, pid_t pid, int sig, bool asStatus) {
  // Taken before the signal is sent, so the measured span cannot come out shorter than the real
  // one.
  const auto signalled = testsupport::Clock::now();
  EXPECT_EQ(kill(pid, sig), 0);
  EXPECT_TRUE(run.WaitForText(Process::kOut, "Got signal " + std::to_string(sig) + ", shutting down...",
                              milliseconds(4000)));
  Outcome o = run.Wait(milliseconds(20000));
  // A wrapper may report its child's death as an exit status, 128 plus the signal: 143 for SIGTERM
  // (15). Otherwise the process itself must have died of the signal.
  if (asStatus) {
    EXPECT_EQ(o.exit_code(), 128 + sig) << o.Describe();
  } else {
    EXPECT_TRUE(o.signaled()) << o.Describe();
    EXPECT_EQ(o.term_signal(), sig) << o.Describe();
  }
  // 100 ms below the 5.5 s of the message, as a margin for timing.
  EXPECT_GE(o.ended - signalled, milliseconds(5400));
  EXPECT_THAT(o.out, ::testing::HasSubstr("Still alive after 5.5s, going to force kill the process..."));
  return o;
}

// A failed start comes back as an Outcome with timed_out set and the reason in err, so callers
// have no null process to handle.
Outcome RunBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env, milliseconds timeout) {
  auto p = StartBrimwell(args, env);
  if (!p) {
    Outcome failed;
    failed.err = "could not start brimwell";
    failed.timed_out = true;
    return failed;
  }
  return p->Wait(timeout);
}

// A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// From the last line that begins with the tag to the end of the text, tag and following lines
// included: "[brimwell] a\n[brimwell] b\nmore\n" gives "[brimwell] b\nmore". A tag in mid-line
// does not count.
std::string LastMessage(const std::string& err) {
  size_t at = err.rfind("\n[brimwell] ");
  // The first line has no newline before it, so it is tested apart; the + 1 steps over the newline
  // that was matched.
  at = at == std::string::npos ? (err.rfind("[brimwell] ", 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) return "";
  std::string msg = err.substr(at);
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

std::string ClosedURL() { return "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()); }

ListeningPort::ListeningPort() { fd_ = testsupport::ListenLoopback(&port_); }

ListeningPort::~ListeningPort() {
  if (fd_ >= 0) close(fd_);
}

// Does not wait: false means no connection is pending now. The kernel completes connections to a
// listening socket by itself, so a client may be long gone and still count. Each true takes one
// connection off the queue, so after a single contact a second call gives false.
bool ListeningPort::Contacted() {
  pollfd waiting{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&waiting, 1, 0) != 1) return false;
  int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  close(conn);
  return true;
}

}  // namespace brimwell::cli_test
