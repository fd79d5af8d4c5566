// Child processes for tests: start a program with a chosen
// environment, read its standard output and error while it runs, signal it,
// and wait for it with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimwell::testsupport {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int wait_status = 0;
  bool timed_out = false;  // killed by Wait because it ran too long
  std::string out, err;
  Clock::time_point ended;
  long max_rss_kib = 0;  // the process's peak resident memory (ru_maxrss), when Wait reaped it

  bool exited() const;
  int exit_code() const;  // -1 unless exited()
  bool signaled() const;
  int term_signal() const;  // 0 unless signaled()
  std::string Describe() const;
};

class Process {
 public:
  enum Stream { kOut = 1, kErr = 2 };

  // Starts argv[0] with exactly `env`. With `stderr_path` set, standard error
  // goes to that file instead of a pipe. The child dies with the test process.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const std::string& stderr_path = "");
  // Runs `child` in a forked copy of the test process, with standard output
  // and error on pipes as for Start; the copy ends with status 0 when `child`
  // returns. The copy dies with the test process.
  static std::unique_ptr<Process> Fork(const std::function<void()>& child);
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }

  // Reads output until `needle` has appeared on `stream`; false on time-out or
  // when the stream closed first.
  bool WaitForText(Stream stream, std::string_view needle, milliseconds timeout);

  // Waits up to `max_wait` for output, then reads all that the pipes hold
  // at that moment. False once both streams have closed.
  bool Drain(milliseconds max_wait);

  void Signal(int sig);
  // SIGSTOP, and returns once the child has stopped (or ended): the child
  // does nothing more until SIGCONT.
  void Stop();

  // Reads all output until the child has ended; after `timeout` it is killed
  // and the outcome marked timed_out.
  Outcome Wait(milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Process() = default;
  // Forks a child whose standard streams are set up, then runs `inChild`
  // there; returns the parent's side.
  static std::unique_ptr<Process> spawn(const std::string& stderr_path, const std::function<void()>& inChild);
  // Reads whatever the open pipes offer within `max_wait`; false when there
  // was nothing.
  bool Pump(milliseconds max_wait);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int wait_status_ = 0;
};

// The environment for a child: PATH, HOME, TMPDIR and the sanitizer options of
// the test process, then `extra` ("NAME=value"), which replaces an entry of
// the same name.
std::vector<std::string> BaseEnvironment(const std::vector<std::string>& extra = {});

// A binary of the build tree: $BRIMWELL_BUILD_DIR/name.
std::string BuildBinary(const std::string& name);

}  // namespace brimwell::testsupport
