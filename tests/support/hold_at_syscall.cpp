// hold-at-syscall: runs a command and holds its first thread at a system
// call, for tests that need a run to stand still at a given step while its
// other threads (a signal thread, say) go on.
//
//   hold-at-syscall fsync|rename enter|exit -- COMMAND [ARG...]
//
// The command's first thread (the one that runs main) is traced; the first
// time it makes the call (rename: rename, renameat or renameat2), it is held
// there, before the call or once the call has returned, until it dies or
// this program gets SIGUSR1, which lets it go on untraced. Threads the
// command starts are not traced. Ends as the command ends: with its exit
// status, or by the signal that ended it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

volatile sig_atomic_t released = 0;

void release(int) { released = 1; }

std::set<long> callsNamed(const std::string& name) {
  if (name == "fsync") return {SYS_fsync};
  if (name == "rename") {
#ifdef SYS_rename
    return {SYS_rename, SYS_renameat, SYS_renameat2};
#else
    return {SYS_renameat, SYS_renameat2};
#endif
  }
  return {};
}

[[noreturn]] void endAs(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<long> calls = argc > 4 ? callsNamed(argv[1]) : std::set<long>{};
  const std::string when = argc > 4 ? argv[2] : "";
  if (calls.empty() || (when != "enter" && when != "exit") || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: hold-at-syscall fsync|rename enter|exit -- COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[4], argv + 4);
    std::perror(argv[4]);
    _exit(127);
  }
  struct sigaction onRelease {};
  onRelease.sa_handler = release;
  onRelease.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &onRelease, nullptr);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) endAs(status);
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  bool held = false;
  bool traced = true;
  bool inCall = false;  // between the entry and the exit of a call to hold at
  for (;;) {
    // While it is held, look every few milliseconds whether to let it go.
    const pid_t got = waitpid(child, &status, held && traced ? WNOHANG : 0);
    if (got == 0) {
      if (released) {
        ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        traced = false;
      } else {
        usleep(5000);
      }
      continue;
    }
    if (got != child) {
      if (errno == EINTR) continue;
      return 125;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) endAs(status);
    if (!traced || held) continue;  // held: not resumed, it stays where it is
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && calls.count(static_cast<long>(info.entry.nr)) != 0) {
        inCall = true;
        held = when == "enter";
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inCall) {
        held = true;
      }
      if (held) {
        if (released) {  // let go before it got here
          ptrace(PTRACE_DETACH, child, nullptr, nullptr);
          traced = false;
        }
        continue;
      }
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal for the thread: pass it on
    }
    ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
}
