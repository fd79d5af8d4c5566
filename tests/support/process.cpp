/*
 * Runs child processes for tests on top of fork, pipes and poll. Start and Fork both go through
 * spawn, which wires the child's standard streams and leaves the parent the read ends. Pump is the
 * one place that reads those ends, appending to out_ and err_; Drain, WaitForText and Wait are
 * loops around it, so text read by one is still there for the next. reaped_ marks that the pid has
 * been collected, and from then on no signal goes to it.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace brimwell::testsupport {

// A timed-out run counts as neither exited nor signaled, although its wait status records the
// SIGKILL from Wait.
bool Outcome::exited() const { return !timed_out && WIFEXITED(wait_status); }
int Outcome::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
bool Outcome::signaled() const { return !timed_out && WIFSIGNALED(wait_status); }
int Outcome::term_signal() const { return signaled() ? WTERMSIG(wait_status) : 0; }

std::string Outcome::Describe() const {
  std::ostringstream s;
  if (timed_out) {
    s << "timed out";
  } else if (exited()) {
    s << "exit " << exit_code();
  } else if (signaled()) {
    s << "signal " << term_signal();
  }
  auto tail = [](const std::string& t) { return t.size() > 4000 ? "..." + t.substr(t.size() - 4000) : t; };
  s << "\n--- stdout ---\n" << tail(out) << "\n--- stderr ---\n" << tail(err);
  return s.str();
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const std::string& stderr_path) {
  // Built before the fork, so the child need not allocate. The pointers borrow from argv and env.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return spawn(stderr_path, [&] {
    close_range(3, ~0u, 0);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails, so a program that cannot be started shows up as exit 127.
    _exit(127);
  });
}

std::unique_ptr<Process> Process::Fork(const std::function<void()>& child) {
  return spawn("", [&] {
    child();
    // _exit skips exit handlers and does not flush stdio, so buffers copied from the test process
    // are not written twice; `child` must flush its own.
    _exit(0);
  });
}

std::unique_ptr<Process> Process::spawn(const std::string& stderr_path, const std::function<void()>& inChild) {
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  int err_file = -1;
  if (stderr_path.empty()) {
    if (pipe2(err, O_CLOEXEC) != 0) return nullptr;
  } else {
    err_file = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_file < 0) return nullptr;
  }
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Only async-signal-safe calls until `inChild` runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive execve, so both are reset here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out[1], 1);
    dup2(err_file >= 0 ? err_file : err[1], 2);
    for (int fd : {null_in, out[0], out[1], err[0], err[1], err_file}) {
      // Skips the standard streams just set up and the entries left at -1.
      if (fd > 2) close(fd);
    }
    inChild();
    _exit(127);
  }
  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  // While the parent held a write end, its reads would never see end of file.
  close(out[1]);
  p->out_fd_ = out[0];
  if (err_file >= 0) {
    close(err_file);
  } else {
    close(err[1]);
    p->err_fd_ = err[0];
  }
  return p;
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Process::Pump(milliseconds max_wait) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  nfds_t n = 0;
  // Open streams are packed from slot 0: with stdout closed, stderr takes slot 0, and owners[0]
  // points at err_fd_.
  if (out_fd_ >= 0) fds[n] = {out_fd_, POLLIN, 0}, sinks[n] = &out_, owners[n++] = &out_fd_;
  if (err_fd_ >= 0) fds[n] = {err_fd_, POLLIN, 0}, sinks[n] = &err_, owners[n++] = &err_fd_;
  if (n == 0) return false;
  if (poll(fds, n, static_cast<int>(max_wait.count())) <= 0) return false;
  char buf[1 << 16];
  for (nfds_t i = 0; i < n; ++i) {
    // POLLHUP can arrive without POLLIN; the read then returns 0 and the stream is closed below.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      *owners[i] = -1;
    }
  }
  // Also true when a stream has just closed, not only when bytes came.
  return true;
}

bool Process::Drain(milliseconds max_wait) {
  if (Pump(max_wait)) {
    while (Pump(milliseconds(0))) {
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Process::WaitForText(Stream stream, std::string_view needle, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  const std::string& text = stream == kOut ? out_ : err_;
  const int& fd = stream == kOut ? out_fd_ : err_fd_;
  while (text.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Checked after the search, so text that arrived just before the close or the deadline still
    // counts.
    if (left.count() <= 0 || fd < 0) return false;
    Pump(left);
  }
  return true;
}

void Process::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

void Process::Stop() {
  if (reaped_) return;
  kill(pid_, SIGSTOP);
  // WNOWAIT leaves an end to be reaped by Wait; a stop is not reported there.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

Outcome Process::Wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Outcome o;
  while (!reaped_) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      // The 50 ms cap lets a silent child's end be noticed; the floor matters because poll waits
      // forever on a negative time. 900 ms left gives 50, -5 gives 0.
      Pump(std::clamp(left, milliseconds(0), milliseconds(50)));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
    rusage usage{};
    if (wait4(pid_, &wait_status_, WNOHANG, &usage) == pid_) {
      reaped_ = true;
      o.max_rss_kib = usage.ru_maxrss;
    } else if (Clock::now() >= deadline) {
      o.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &wait_status_, 0);
      reaped_ = true;
    }
  }
  o.ended = Clock::now();
  // Whatever is still buffered in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(milliseconds(100));
  o.wait_status = wait_status_;
  o.out = out_;
  o.err = err_;
  return o;
}

std::vector<std::string> BaseEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  for (const std::string& entry : extra) {
    // Keeps the "=", so "PATH=/bin" replaces "PATH=..." but not "PATHEXT=...".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  return env;
}

std::string BuildBinary(const std::string& name) {
  const char* dir = std::getenv("BRIMWELL_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

}  // namespace brimwell::testsupport
