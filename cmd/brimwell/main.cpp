// brimwell: registers load-test admins through the service's public
// registration flow and, unless -dry-run is given, seeds the tenant's roles
// in the store and grants the admin role; ends with its result as shell
// export lines, dotenv lines, JSON, CSV or a Kubernetes Secret.
//
// main() parses the command line, builds the run's settings, runs it with
// the live peers and makes the run's end the process's.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <optional>
#include <string>

#include "cmd/brimwell/root_settings.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/command/run/live_peers.hpp"
#include "internal/command/run/pool_records.hpp"
#include "internal/command/run/run.hpp"
#include "internal/command/run/run_end.hpp"
#include "internal/library/clock/clock.hpp"
#include "internal/library/coredump/coredump.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BRIMWELL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMWELL_LEAK_CHECKED 1
#endif
#endif
#ifdef BRIMWELL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

using namespace brimwell;
using namespace brimwell::cmd;

namespace {

// The run's report, for the ends that do not return to main: a signal's and
// the store handle's. Never freed: they use it while the process ends.
RunReport* const theReport = new RunReport;

void endBySignal(int sig) { recordEndBySignal(*theReport, sig); }
void endByStore(const errors::Error& err) { recordEndByStore(*theReport, err); }
void recordFailedEnd(int status, std::string_view message) { recordEnd(*theReport, status, message, liveFigures()); }

// Ends a run that succeeded, once its output is out, as the failed ends do:
// at once; `message` says what it did (for the report, which fails the run
// when it cannot be written). What the libraries would release at exit
// (OpenSSL's tables, the driver's SASL plugins) the system releases anyway,
// and their teardown would read in pages of them that the run never needed
// (about 0.7 MiB of resident memory at the end of a run). Builds with the
// leak checker check for leaks here instead.
[[noreturn]] void endSucceeded(const std::string& message) {
  if (errors::Error err = theReport->Finish(0, message, liveFigures())) {
    endWith(1, format::Sprintf("%v; %s", err, message), recordFailedEnd);
  }
  std::fflush(nullptr);
#ifdef BRIMWELL_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto startedAt = std::chrono::system_clock::now();
  // Before any secret is read. BRIMWELL_KEEP_CORE_DUMPS (set, not empty)
  // leaves core dumps as the process inherited them, for debugging.
  if (const char* keep = std::getenv("BRIMWELL_KEEP_CORE_DUMPS"); keep == nullptr || *keep == '\0') {
    coredump::TurnOff();
  }
  // One malloc arena for every thread: the threads of a run mostly wait on
  // the network, and an arena of their own each (a heap with pages of its
  // own) would only add resident memory.
  mallopt(M_ARENA_MAX, 1);
  // Answers of more than this get pages of their own, given back when they
  // are freed: with the allocator's sliding threshold, answers of a few
  // megabytes read one after another would stay in the heap and keep its
  // high-water mark.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // Before any other thread exists, so that every thread inherits the blocked signals.
  startSignalHandling();
  setBeforeForcedEnd(endBySignal);
  mongo::SetBeforeStoreExit(endByStore);
  startStatReporter();

  if (const std::optional<int> status = parseCommandLine(argc, argv, *theReport, startedAt)) std::_Exit(*status);
  // From here on nothing on standard error shows a secret of the run,
  // whatever it quotes; the subsystems mask what peers send where it
  // becomes a message, and this is the last pass over every line, which
  // leaves the progress prefix, the command's own word, alone.
  const RunSettings settings = runSettings();
  logger::SetStandardErrorFilter(
      [masker = settings.masker.Keeping({kProgressPrefix})](std::string_view bytes) { return masker.Mask(bytes); });
  warnOfShortSecrets();

  LiveService service(settings.service);
  LiveMailbox mailbox(settings.mail);
  LiveStore store;
  RunSeams seams;
  seams.service = &service;
  seams.mailbox = &mailbox;
  seams.store = &store;
  seams.openRecords = [&settings](const context::Context& ctx, const LedgerSettings& records,
                                  const std::function<void(const std::string&)>& waiting) {
    return isStorePool(records.path) ? openPoolRecords(ctx, settings.store, records)
                                     : openLedgerRecords(ctx, records, waiting);
  };
  seams.nowMillis = clock::NowMillis;
  seams.startedAt = startedAt;
  // The run keeps what it holds (the accounts file's lock, the store's
  // handles) until the process ends here.
  Run run(settings, seams, *theReport);
  const RunEnd end = run.Execute();
  if (end.status != 0) endWith(end.status, end.message, recordFailedEnd);
  endSucceeded(end.message);
}
