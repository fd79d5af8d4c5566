// brimwell: registers load-test admins through the service's public
// registration flow and, unless -dry-run is given, seeds the tenant's roles
// in the store and grants the admin role; ends with its result as shell
// export lines, dotenv lines, JSON or CSV.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/command/accounts/account_runner.hpp"
#include "internal/command/accounts/addresses.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/progress.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/command/limits/run_limits.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/output/output_file.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/option.hpp"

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

namespace {

using namespace brimwell;
using namespace brimwell::cmd;

// Ends a run that succeeded, once its output is out, as the failed ends do:
// at once. What the libraries would release at exit (OpenSSL's tables, the
// driver's SASL plugins) the system releases anyway, and their teardown
// would read in pages of them that the run never needed (about 0.7 MiB of
// resident memory at the end of a run). Builds with the leak checker check
// for leaks here instead.
[[noreturn]] void endSucceededRun() {
  std::fflush(nullptr);
#ifdef BRIMWELL_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// Gives back the seed lock, ignoring how: for the ends of a run that fail anyway.
void giveBackSeedLock() { (void)releaseSeedLock(); }

// What a signal that ends the process leaves undone: the temporary result
// file (local, at once) and the seed lock's lease.
void beforeEndBySignal() {
  removeTemporaryFiles();
  giveBackSeedLock();
}

// What stays done when the result of a run is lost: its accounts, and in a
// full run the grants, for the run's last message.
std::string doneAnyway(size_t accounts, bool granted) {
  if (granted) {
    if (accounts == 1) return "the store was written: the registered account holds tenant_admin";
    return format::Sprintf("the store was written: the %d registered accounts hold tenant_admin", accounts);
  }
  if (accounts == 1) return "the account is registered at the service (a dry run: the store was not written)";
  return format::Sprintf("the %d accounts are registered at the service (a dry run: the store was not written)",
                         accounts);
}

// Writes the result, or ends the run saying what its end leaves behind.
void handOver(const std::vector<AccountResult>& accounts, const std::string& tenantID) {
  if (errors::Error err = writeAccounts(accounts, flagPassword, tenantID)) {
    exitf("%v; %s", err, doneAnyway(accounts.size(), !flagDryRun));
  }
}

template <typename... A>
[[noreturn]] void exitfReleasingSeedLock(std::string_view format, const A&... a) {
  giveBackSeedLock();
  exitf(format, a...);
}

mongo::Conf storeConf(const context::Context& ctx) {
  mongo::Conf conf;
  conf.CheckDeadline = ctx.Deadline();
  conf.Schema = "mongodb";
  conf.Host = flagMongoHost;
  conf.Port = flagMongoPort;
  conf.Database = flagMongoDB;
  conf.User = flagMongoUser;
  conf.Password = flagMongoPassword;
  conf.AuthSource = flagMongoAuthSource;
  conf.ReplicaName = flagMongoReplicaSet;
  conf.TLS = flagMongoTLS;
  conf.TLSCAFile = flagMongoTLSCAFile;
  conf.URI = flagMongoURI;
  return conf;
}

// The store phase of a full run for the confirmed accounts `uids`; returns
// the tenant id, or ends the run.
std::string grantAdmins(const context::Context& ctx, StoreHandles& handles,
                        const std::vector<std::string>& uids) {
  // The lease is taken while the tenant is looked up: neither needs the
  // other. A tenant that is not found stops the wait for a held lease.
  auto [lockCtx, stopLocking] = context::WithCancel(ctx);
  errors::Error lockErr;
  std::thread locking([&, lockCtx = lockCtx] {
    lockErr = takeSeedLock(lockCtx, handles.Must(kSeedLockCollection), [](const std::string& line) { logf("%s", line); });
  });
  auto tenantID = flagTenantID.empty() ? resolveTenantID(ctx, handles, flagTenant) : errors::Result(flagTenantID);
  if (!tenantID.ok()) stopLocking();
  locking.join();
  if (!tenantID.ok()) exitfReleasingSeedLock("resolve tenant: %v", tenantID.error());
  if (errors::Error err = checkOutputValue("tenant id", *tenantID)) exitfReleasingSeedLock("resolve tenant: %v", err);
  logf("tenant_id=%s", *tenantID);
  if (lockErr) exitfReleasingSeedLock("seed lock: %v", lockErr);
  const bool one = uids.size() == 1;
  auto seeded = seedRoles(ctx, handles, *tenantID, one ? uids[0] : "");
  if (!seeded.ok()) exitfReleasingSeedLock("seed roles: %v", seeded.error());
  auto roleID = one ? assignAdmin(ctx, handles, *tenantID, uids[0], *seeded) : assignAdmins(ctx, handles, *tenantID, uids, *seeded);
  if (!roleID.ok()) exitfReleasingSeedLock("assign tenant_admin: %v", roleID.error());
  if (errors::Error err = releaseSeedLock()) exitf("seed lock: %v", err);
  if (one) {
    logf("tenant_admin role_id=%s assigned", *roleID);
  } else {
    logf("tenant_admin role_id=%s assigned to %d admins", *roleID, uids.size());
  }
  return *tenantID;
}

// With -mailbox-delete, deletes the message `id` whose code was used; a
// failure is a warning. `who` names the account in a run of many.
void deleteMailIfAsked(const context::Context& ctx, RunMailbox& mailbox, const std::string& id, std::string_view who) {
  if (!flagMailboxDelete) return;
  errors::Error err = mailbox.api->Delete(ctx, id);
  if (!err) return;
  if (who.empty()) {
    logf("warning: mailbox delete: %v", err);
  } else {
    logf("warning: %s: mailbox delete: %v", who, err);
  }
}

// One account, step by step, each step's failure ending the run.
AccountResult registerOne(const context::Context& ctx, const std::string& email, RunMailbox& mailbox) {
  logf("registering admin %s @ %s", email, flagBase);
  auto reg = register_(ctx, email, {});
  if (!reg.ok()) exitf("register: %v", reg.error());
  if (errors::Error err = checkOutputValue("uid", reg->UID)) exitf("register: %v", err);
  logf("challenge_id=%s uid=%s", format::Printable(reg->ChallengeID), format::Printable(reg->UID));

  auto mail = pollOTP(ctx, mailbox, secondsToDuration(flagPollSecs), flagTimeout);
  if (!mail.ok()) exitf("poll OTP: %v", mail.error());
  if (errors::Error err = confirm(ctx, reg->ChallengeID, mail->code)) exitf("register/confirm: %v", err);
  logf("registration confirmed; admin uid=%s", format::Printable(reg->UID));
  deleteMailIfAsked(ctx, mailbox, mail->id, "");
  return {email, reg->UID};
}

// One look at the mailbox for every watched address, answered for those in
// `waiting`. A refused login ends every wait; any other failure is silent,
// and the next round tries again.
PollResults lookForCodes(const context::Context& ctx, RunMailbox& mailbox, const std::vector<std::string>& waiting) {
  PollResults results;
  const std::set<std::string> asked(waiting.begin(), waiting.end());
  auto looks = mailbox.watch.Look(ctx, *mailbox.api);
  if (!looks.ok()) {
    if (errors::Is(looks.error(), ErrMailboxLoginRefused)) {
      for (const std::string& address : waiting) results.emplace(address, looks.error());
    }
    return results;
  }
  const std::vector<std::string>& addresses = mailbox.watch.addresses();
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (asked.count(addresses[i]) == 0) continue;
    const AddressLook& look = (*looks)[i];
    if (look.conflict) {
      results.emplace(addresses[i], look.conflict);
    } else if (look.mail) {
      results.emplace(addresses[i], FoundCode{look.mail->code, look.mail->id});
    }
  }
  return results;
}

// Every account of `addresses` at once; when any fails, names the failed
// ones and ends the run.
std::vector<AccountResult> registerMany(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       RunMailbox& mailbox) {
  logf("registering %d admins %s … %s @ %s", addresses.size(), addresses.front(), addresses.back(), flagBase);
  AccountSteps steps;
  steps.registerAccount = [](const context::Context& c, const std::string& email) { return register_(c, email, email); };
  steps.pollRound = [&mailbox](const context::Context& c, const std::vector<std::string>& waiting) {
    return lookForCodes(c, mailbox, waiting);
  };
  steps.confirmAccount = [&mailbox](const context::Context& c, const std::string& email, const std::string& challengeID,
                                    const FoundCode& found) {
    errors::Error err = confirm(c, challengeID, found.code, email);
    if (!err) deleteMailIfAsked(c, mailbox, found.messageID, email);
    return err;
  };
  RunnerOptions options;
  options.parallel = flagParallel;
  options.otpTimeout = secondsToDuration(flagPollSecs);
  options.deadlinePassed = otpNotSeenBeforeDeadline(flagTimeout);

  std::vector<AccountRun> runs;
  int64_t rounds = 0;
  {
    Progress progress(static_cast<int64_t>(addresses.size()), Progress::ModeOfStandardError(),
                      Progress::StandardError());
    runs = runAccounts(ctx, addresses, options, steps, &progress, &rounds);
    progress.PhaseEnded();
  }
  const std::vector<std::string> failures = failureReport(runs);
  if (!failures.empty()) {
    for (size_t i = 0; i + 1 < failures.size(); ++i) logf("%s", failures[i]);
    exitf("%s", failures.back());
  }
  std::vector<AccountResult> accounts;
  accounts.reserve(runs.size());
  for (AccountRun& run : runs) accounts.push_back({std::move(run.email), std::move(run.uid)});
  logf("%d registrations confirmed after %d mailbox poll rounds of %d requests in all", accounts.size(), rounds,
       mailbox.watch.lookRequests());
  return accounts;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: the threads of a run mostly wait on
  // the network, and an arena of their own each (a heap with pages of its
  // own) would only add resident memory.
  mallopt(M_ARENA_MAX, 1);
  // Before any other thread exists, so that every thread inherits the blocked signals.
  startSignalHandling();
  setBeforeForcedEnd(beforeEndBySignal);
  mongo::SetBeforeStoreExit(giveBackSeedLock);
  startStatReporter();

  parseCommandLine(argc, argv);
  checkOutputFile();
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), flagTimeout);
  const mongo::Conf conf = storeConf(ctx);
  // The collection the store phase reads first: a given tenant id skips the
  // lookup, and the seed lock comes next. The other handles open while the
  // run registers.
  std::unique_ptr<StoreHandles> handles;
  if (!flagDryRun) {
    std::vector<std::string> others = kStorePhaseCollections;
    others.push_back(kSeedLockCollection);
    handles = mustReachStore(ctx, conf, flagTenantID.empty() ? "tenants" : kSeedLockCollection, others);
  }

  const std::vector<std::string> addresses = expandAddresses(flagEmail, flagCount);
  // Before registering, so that a mailbox that cannot be read leaves no
  // account behind, and so that mail already there for the addresses is
  // known as not this run's.
  auto mailbox = noteMailbox(ctx, addresses, secondsToDuration(flagPollSecs), flagTimeout);
  if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());
  const std::vector<AccountResult> accounts = addresses.size() == 1
                                                  ? std::vector<AccountResult>{registerOne(ctx, addresses[0], *mailbox)}
                                                  : registerMany(ctx, addresses, *mailbox);
  if (flagDryRun) {
    handOver(accounts, "");
    cancel();
    endSucceededRun();
  }

  std::vector<std::string> uids;
  uids.reserve(accounts.size());
  for (const AccountResult& account : accounts) uids.push_back(account.uid);
  const std::string tenantID = grantAdmins(ctx, *handles, uids);
  handOver(accounts, tenantID);
  cancel();
  endSucceededRun();
}
