// brimwell: registers load-test admins through the service's public
// registration flow and, unless -dry-run is given, seeds the tenant's roles
// in the store and grants the admin role; ends with its result as shell
// export lines, dotenv lines, JSON, CSV or a Kubernetes Secret.
#include <malloc.h>

#include <cstdlib>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/brimwell/kept_accounts.hpp"
#include "cmd/brimwell/kept_run.hpp"
#include "cmd/brimwell/registering.hpp"
#include "cmd/brimwell/root_settings.hpp"
#include "cmd/brimwell/run_end.hpp"
#include "cmd/brimwell/store_grants.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/runner/addresses.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/coredump/coredump.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/text/mask.hpp"

using namespace brimwell;
using namespace brimwell::cmd;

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
  setBeforeForcedEnd(beforeEndBySignal);
  mongo::SetBeforeStoreExit(beforeStoreExit);
  startStatReporter();

  parseCommandLine(argc, argv);
  // From here on nothing on standard error shows a secret of the run,
  // whatever it quotes; the subsystems mask what peers send where it
  // becomes a message, and this is the last pass over every line.
  const text::Masker masker = runSecrets();
  logger::SetStandardErrorFilter([masker](std::string_view bytes) { return masker.Mask(bytes); });
  startReport(startedAt, masker);
  const OutputSettings output = outputSettings();
  if (errors::Error err = checkOutputFile(output)) exitWith(2, "%v", err);
  // A result that cannot fit whatever the service answers is refused before
  // any account is made for it. The addresses of an accounts file are no
  // shorter than these: the same pattern with as many distinct numbers.
  if (output.format == kOutputK8sSecret && !flagRevoke) {
    if (errors::Error err = checkOutputFits(output, expandAddresses(flagEmail, flagCount), flagPassword)) {
      exitWith(2, "%v", err);
    }
  }
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), flagRunTimeout);
  const mongo::Conf conf = storeConf(ctx);
  // Before the store and any request: a file that cannot be used leaves
  // nothing behind, and another run on it is waited for.
  std::unique_ptr<Ledger> ledger = flagAccounts.empty() ? nullptr : mustOpenLedger(ctx, ledgerSettings(), flagOutputFile);
  if (flagRevoke) revokeKept(ctx, conf, *ledger);
  // The collection the store phase reads first: a given tenant id skips the
  // lookup, and the seed lock comes next. The other handles open while the
  // run registers.
  std::unique_ptr<StoreHandles> handles;
  if (!flagDryRun) {
    std::vector<std::string> others = kStorePhaseCollections;
    others.push_back(kSeedLockCollection);
    WaitNotice waiting(storeName(conf), "no answer yet");
    handles = mustReachStore(ctx, conf, flagTenantID.empty() ? "tenants" : kSeedLockCollection, others);
  }

  const RegistrationSettings service = registrationSettings(masker);
  const MailboxSettings mail = mailboxSettings(masker);
  Registering with{service, mail, output};
  std::vector<AccountResult> accounts;
  if (ledger) {
    accounts = keptAccounts(ctx, *ledger, flagCount, with);
  } else {
    const std::vector<std::string> addresses = expandAddresses(flagEmail, flagCount);
    runReport().Planned(addresses);
    announceRegistration(addresses, service.baseURL);
    // Before registering, so that a mailbox that cannot be read leaves no
    // account behind, and so that mail already there for the addresses is
    // known as not this run's.
    auto mailbox = noteMailbox(ctx, mail, addresses);
    if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());
    with.mailbox = &*mailbox;
    accounts = addresses.size() == 1 ? std::vector<AccountResult>{registerOne(ctx, addresses[0], with)}
                                     : registerMany(ctx, addresses, with);
  }
  if (flagDryRun) {
    handOver(output, accounts, "");
    cancel();
    endSucceededRun(doneAnyway(accounts.size(), false));
  }

  std::vector<std::string> uids;
  uids.reserve(accounts.size());
  for (const AccountResult& account : accounts) uids.push_back(account.uid);
  const std::string tenantID = grantAdmins(ctx, *handles, output, uids, ledger.get());
  handOver(output, accounts, tenantID);
  cancel();
  endSucceededRun(doneAnyway(accounts.size(), true));
}
