// brimwell: registers a load-test admin through the service's public
// registration flow and, unless -dry-run is given, seeds the tenant's roles
// in the store and grants the admin role; ends with its result as shell
// export lines, one JSON object or dotenv lines.
#include <chrono>
#include <thread>

#include "cmd/brimwell/output.hpp"
#include "cmd/brimwell/registration.hpp"
#include "cmd/brimwell/run_limits.hpp"
#include "cmd/brimwell/seed_lock.hpp"
#include "cmd/brimwell/settings.hpp"
#include "cmd/brimwell/signals.hpp"
#include "cmd/brimwell/store_check.hpp"
#include "cmd/brimwell/store_phase.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/option.hpp"

namespace {

using namespace brimwell;
using namespace brimwell::cmd;

// Gives back the seed lock, ignoring how: for the ends of a run that fail anyway.
void giveBackSeedLock() { (void)releaseSeedLock(); }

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

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the blocked signals.
  startSignalHandling();
  setBeforeForcedEnd(giveBackSeedLock);
  mongo::SetBeforeStoreExit(giveBackSeedLock);
  startStatReporter();

  parseCommandLine(argc, argv);
  checkOutputFile();
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kRunDeadline);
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

  // Before registering, so that a mailbox that cannot be read leaves no
  // account behind, and so that mail already there for the address is
  // known as not this registration's.
  const auto otpTimeout = secondsToDuration(flagPollSecs);
  auto mailbox = noteMailbox(ctx, flagEmail, otpTimeout);
  if (!mailbox.ok()) exitf("mailbox: %v", mailbox.error());

  logf("registering admin %s @ %s", flagEmail, flagBase);
  auto reg = register_(ctx);
  if (!reg.ok()) exitf("register: %v", reg.error());
  if (errors::Error err = checkOutputValue("uid", reg->UID)) exitf("register: %v", err);
  logf("challenge_id=%s uid=%s", format::Printable(reg->ChallengeID), format::Printable(reg->UID));

  auto mail = pollOTP(ctx, *mailbox, otpTimeout);
  if (!mail.ok()) exitf("poll OTP: %v", mail.error());
  if (errors::Error err = confirm(ctx, reg->ChallengeID, mail->code)) exitf("register/confirm: %v", err);
  logf("registration confirmed; admin uid=%s", format::Printable(reg->UID));
  if (flagMailboxDelete) {
    if (errors::Error err = mailbox->api->Delete(ctx, mail->id)) logf("warning: mailbox delete: %v", err);
  }

  if (flagDryRun) {
    writeOutput(flagEmail, flagPassword, reg->UID, "");
    cancel();
    return 0;
  }

  // The lease is taken while the tenant is looked up: neither needs the
  // other. A tenant that is not found stops the wait for a held lease.
  auto [lockCtx, stopLocking] = context::WithCancel(ctx);
  errors::Error lockErr;
  std::thread locking([&, lockCtx = lockCtx] {
    lockErr = takeSeedLock(lockCtx, handles->Must(kSeedLockCollection), [](const std::string& line) { logf("%s", line); });
  });
  auto tenantID = flagTenantID.empty() ? resolveTenantID(ctx, *handles, flagTenant) : errors::Result(flagTenantID);
  if (!tenantID.ok()) stopLocking();
  locking.join();
  if (!tenantID.ok()) exitfReleasingSeedLock("resolve tenant: %v", tenantID.error());
  if (errors::Error err = checkOutputValue("tenant id", *tenantID)) exitfReleasingSeedLock("resolve tenant: %v", err);
  logf("tenant_id=%s", *tenantID);
  if (lockErr) exitfReleasingSeedLock("seed lock: %v", lockErr);
  auto seeded = seedRoles(ctx, *handles, *tenantID, reg->UID);
  if (!seeded.ok()) exitfReleasingSeedLock("seed roles: %v", seeded.error());
  auto roleID = assignAdmin(ctx, *handles, *tenantID, reg->UID, *seeded);
  if (!roleID.ok()) exitfReleasingSeedLock("assign tenant_admin: %v", roleID.error());
  if (errors::Error err = releaseSeedLock()) exitf("seed lock: %v", err);
  logf("tenant_admin role_id=%s assigned", *roleID);

  writeOutput(flagEmail, flagPassword, reg->UID, *tenantID);
  cancel();
  return 0;
}
