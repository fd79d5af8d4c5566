#include "internal/command/console/signals.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<void (*)(int)> beforeForcedEnd{nullptr};

// The signals that end the process by default and come from outside it (see
// startSignalHandling), so that a signal thread can wait for them.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                  SIGIO, SIGPWR}) {
    sigaddset(&set, sig);
  }
  // SIGRTMIN leaves out those that the C library keeps for itself.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

timespec toTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Ends the process by `sig` as if it had never been blocked or caught.
[[noreturn]] void dieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);  // pending until unblocked just below
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + sig);  // not reached
}

void waitForSignals(std::chrono::nanoseconds grace) {
  const sigset_t set = shutdownSignals();
  int first = 0;
  Clock::time_point forceAt{};
  for (;;) {
    int sig;
    if (first == 0) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      const auto left = forceAt - Clock::now();
      if (left <= Clock::duration::zero()) {
        logger::Info(format::Sprintf("Still alive after %v, going to force kill the process...", grace));
        if (auto hook = beforeForcedEnd.load()) hook(first);
        dieBy(first);
      }
      const timespec wait = toTimespec(left);
      sig = sigtimedwait(&set, nullptr, &wait);
    }
    if (sig <= 0) continue;  // EINTR, or the grace time is up (checked above)
    logger::Info(format::Sprintf("Got signal %d, shutting down...", sig));
    if (first == 0) {
      first = sig;
      forceAt = Clock::now() + grace;
    }
  }
}

struct Usage {
  Clock::time_point wall;
  std::chrono::nanoseconds cpu;
};

Usage sampleUsage() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return {Clock::now(), std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
}

double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void reportStats(Usage& last) {
  const Usage now = sampleUsage();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now.wall - last.wall).count();
  const auto cpu = (now.cpu - last.cpu).count();
  const long millicores = wall > 0 ? static_cast<long>(static_cast<double>(cpu) * 1000.0 / static_cast<double>(wall)) : 0;
  last = now;
  const struct mallinfo2 heap = mallinfo2();
  constexpr double kMiB = 1024.0 * 1024.0;
  logger::Stat(statLine(millicores, static_cast<double>(heap.uordblks + heap.hblkhd) / kMiB,
                        static_cast<double>(heap.arena + heap.hblkhd) / kMiB, residentMiB()));
}

// The stat thread's sleep. Nothing ever notifies it: waiting on it is a
// timed sleep that a spurious wake-up cannot shorten.
struct StatClock {
  std::mutex mu;
  std::condition_variable cv;
};

}  // namespace

std::string statLine(long cpuMillicores, double allocMiB, double totalAllocMiB, double sysMiB) {
  return format::Sprintf("CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d", cpuMillicores,
                         allocMiB, totalAllocMiB, sysMiB, 0);
}

void startSignalHandling(std::chrono::nanoseconds grace) {
  // A reader that goes away (`| head -n 1`) must not end the run halfway
  // through the store phase: writes to a closed pipe fail with EPIPE
  // instead, and failed writes are ignored.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals, grace).detach();
}

void setBeforeForcedEnd(void (*hook)(int sig)) { beforeForcedEnd.store(hook); }

void startStatReporter(std::chrono::nanoseconds period) {
  auto* clock = new StatClock;  // shared with the detached thread for the life of the process
  std::thread([clock, period] {
    Usage last = sampleUsage();
    auto next = last.wall + period;
    for (;;) {
      std::unique_lock<std::mutex> hold(clock->mu);
      clock->cv.wait_until(hold, next, [&] { return Clock::now() >= next; });
      hold.unlock();
      reportStats(last);
      next += period;
    }
  }).detach();
}

}  // namespace brimwell::cmd
