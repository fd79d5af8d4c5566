// Running the built brimwell against a PeersProcess.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/peers_process.hpp"
#include "tests/support/process.hpp"

namespace brimwell::cli_test {

// -base, -mailhog, -email and -password pointing at `peers`; later arguments
// override them.
std::vector<std::string> PeerArgs(const PeersProcess& peers, const std::string& email = "k6-admin@example.test");

// Starts brimwell with `args` and a clean environment plus `env`.
std::unique_ptr<Process> StartBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// StartBrimwell through `wrapper`, a command that runs the rest of its
// arguments (FakeClockWrapper("+70s"), {"unshare", "--pid", "--fork"}).
std::unique_ptr<Process> StartBrimwellUnder(const std::vector<std::string>& wrapper,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = {});

// Why `wrapper` (as for StartBrimwellUnder) cannot run a program here, or ""
// when it can.
std::string WrapperRefused(const std::vector<std::string>& wrapper);

// StartBrimwell under hold-at-syscall (tests/support), which holds the run's
// first thread (the one that runs main) at the first call of `call`
// ("fsync" or "rename"), before the call or, with `after`, once it has
// returned, until the run dies or the holder gets SIGUSR1. The run's other
// threads, the signal thread among them, go on. Signal the run itself, not
// the holder: HeldPid gives it.
std::unique_ptr<Process> StartBrimwellHeldAt(const std::string& call, bool after, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {});

// The pid of the run that `holder`, started by StartBrimwellHeldAt, runs (its
// one child); 0 when it has none within 10 s.
pid_t HeldPid(const Process& holder);

// Sends `sig` to `pid` (the run `run`, or the run it holds) and waits for the
// forced end: adds a test failure unless the signal is announced at once and
// the run ends by it after the 5.5 s of grace, saying so. With `asStatus`,
// `run` is a wrapper that ends with status 128 + the signal that ended its
// child (unshare --fork). The outcome is for the caller's own checks.
Outcome ExpectForcedEndBy(Process& run, pid_t pid, int sig, bool asStatus = false);

// A wrapper (for StartBrimwellUnder) that runs a program with its clock
// `offset` off ("+70s", "-120s"): libfaketime preloaded through env(1).
// Not the faketime command: it keeps a semaphore and a shared memory
// segment named after its own pid, which a run killed with SIGKILL leaves
// behind, and a later faketime given the same pid then refuses to start.
// Empty when libfaketime is not installed.
std::vector<std::string> FakeClockWrapper(const std::string& offset);

// Runs brimwell to its end (killed after `timeout`).
Outcome RunBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    milliseconds timeout = milliseconds(30000));

std::vector<std::string> Lines(const std::string& text);

// The text from the start of the last "[brimwell] " line to the end, without
// the final newline: a failure message, which may span lines when it quotes a
// body.
std::string LastMessage(const std::string& err);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A folder of the calling test's own (named after the test), emptied when
// made and removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // The names in the folder.
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

// A loopback URL on which nothing listens.
std::string ClosedURL();

// A loopback TCP port that accepts connections, to tell whether anyone tried.
class ListeningPort {
 public:
  ListeningPort();
  ~ListeningPort();
  int port() const { return port_; }
  // True once any connection has arrived.
  bool Contacted();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brimwell::cli_test
