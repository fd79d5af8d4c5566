// The process's background work: signal handling and the periodic stat line.
// Both run on detached threads that never hold up the end of the process.
#pragma once

#include <chrono>
#include <string>

namespace brimwell::cmd {

// The whole run, registration to the last store write, ends by its deadline:
// -timeout, kRunDeadline unless set, at most kMaxRunDeadline (which bounds
// how far ahead a run's seed lock lease may end, so that one ending later is
// known to be written by hand).
inline constexpr std::chrono::seconds kRunDeadline{60};
inline constexpr std::chrono::hours kMaxRunDeadline{1};

// How long a run that got SIGINT or SIGTERM may still take before the signal
// ends the process (startSignalHandling); a run may so last its deadline +
// kSignalGrace.
inline constexpr std::chrono::milliseconds kSignalGrace{5500};

// Blocks the signals that end a process from outside (SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM and the other asynchronous
// ones whose default is to end it: SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals) in the calling thread and starts
// the thread that waits for them with sigwait; call it before any other
// thread exists, so that every later thread inherits the blocked set and no
// signal is handled asynchronously. Signals that a fault of the process
// raises in the thread itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS, SIGXFSZ) keep their default. Each signal is logged at
// info level as "Got signal %d, shutting down..." and the run goes on; when
// the process is still alive `grace` after the first one, it logs "Still
// alive after %v, going to force kill the process...", calls the function
// set with setBeforeForcedEnd and ends the process by that signal with its
// default effect. SIGPIPE is ignored for the whole process, so that a closed
// standard output or error cannot end the run.
void startSignalHandling(std::chrono::nanoseconds grace = kSignalGrace);

// Sets the function that the signal thread calls, with the signal, right
// before a signal ends the process (after the grace time), to record the
// end, remove what the run leaves on the disk and give back what it holds
// outside the process; it must return within a second or two. Null removes it.
void setBeforeForcedEnd(void (*hook)(int sig));

// Starts the thread that writes the stat line at level stat every `period`
// from now on (the first one `period` after the call).
void startStatReporter(std::chrono::nanoseconds period = std::chrono::seconds(60));

// What the stat line reports, over the span since the previous line:
//   CPU         processor time used by the process (all threads, user and
//               system) per unit of wall time, in thousandths of a core;
//   Alloc       heap bytes handed out by malloc and not yet freed (mallinfo2
//               uordblks + hblkhd);
//   TotalAlloc  heap bytes malloc holds from the system, in use or kept free
//               for reuse (mallinfo2 arena + hblkhd);
//   Sys         the process's resident memory (/proc/self/statm);
//   NumGC       always 0: nothing here collects garbage.
// Memory figures are in MiB with one decimal.
std::string statLine(long cpuMillicores, double allocMiB, double totalAllocMiB, double sysMiB);

}  // namespace brimwell::cmd
