#include "internal/command/run/live_peers.hpp"

#include <set>

#include "internal/command/console/log.hpp"
#include "internal/command/console/wait_notice.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/registration/service_check.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_check.hpp"
#include "internal/command/store_phase/store_rights.hpp"
#include "internal/library/mongo/operation_tally.hpp"
#include "internal/library/mongo/uri.hpp"
#include "internal/library/mongo/uri_parts.hpp"

namespace brimwell::cmd {

RegistrationSettings LiveService::with(const RateLimitObserver& onWait) const {
  RegistrationSettings settings = settings_;
  settings.onRateLimitWait = onWait;
  return settings;
}

errors::Result<registerResp> LiveService::Register(const context::Context& ctx, const std::string& email,
                                                   std::string_view who, const RateLimitObserver& onWait) {
  return register_(ctx, with(onWait), email, who);
}

errors::Error LiveService::Confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code,
                                   std::string_view who, const RateLimitObserver& onWait) {
  return confirm(ctx, with(onWait), challengeID, code, who);
}

errors::Error LiveService::Check(const context::Context& ctx) { return checkService(ctx, settings_); }

errors::Error LiveMailbox::Note(const context::Context& ctx, const std::vector<std::string>& addresses) {
  std::unique_ptr<MailboxAPI> api = watching_ ? std::move(watching_->api) : nullptr;
  watching_.reset();
  auto noted = noteMailbox(ctx, settings_, addresses, std::move(api));
  if (!noted.ok()) return noted.error();
  watching_.emplace(std::move(*noted));
  return {};
}

errors::Error LiveMailbox::WatchSince(const context::Context& ctx, const std::vector<std::string>& addresses,
                                      const std::vector<int64_t>& since) {
  auto watched = watchMailSince(ctx, settings_, addresses, since);
  if (!watched.ok()) return watched.error();
  watching_.emplace(std::move(*watched));
  return {};
}

errors::Result<FoundCode> LiveMailbox::Poll(const context::Context& ctx, std::chrono::nanoseconds timeout) {
  auto mail = pollOTP(ctx, *watching_, timeout);
  if (!mail.ok()) return mail.error();
  return FoundCode{mail->code, mail->id};
}

PollResults LiveMailbox::Look(const context::Context& ctx, const std::vector<std::string>& waiting) {
  PollResults results;
  const std::set<std::string> asked(waiting.begin(), waiting.end());
  auto looks = watching_->watch.Look(ctx, *watching_->api);
  if (!looks.ok()) {
    if (errors::Is(looks.error(), ErrMailboxLoginRefused)) {
      for (const std::string& address : waiting) results.emplace(address, looks.error());
    }
    return results;
  }
  const std::vector<std::string>& addresses = watching_->watch.addresses();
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

errors::Error LiveMailbox::Delete(const context::Context& ctx, const std::string& id) {
  return watching_->api->Delete(ctx, id);
}

int64_t LiveMailbox::LookRequests() const { return watching_ ? watching_->watch.lookRequests() : 0; }

std::string LiveMailbox::Name() const { return watching_ ? std::string(watching_->api->Name()) : "the mailbox"; }

void LiveStore::Open(const context::Context& ctx, const mongo::Conf& conf, bool tenantGiven) {
  // The collection the store phase reads first: a given tenant id skips the
  // lookup, and the seed lock comes next. The other handles open while the
  // run registers.
  std::vector<std::string> others = kStorePhaseCollections;
  others.push_back(kSeedLockCollection);
  WaitNotice waiting(storeName(conf), "no answer yet");
  handles_ = mustReachStore(ctx, conf, tenantGiven ? kSeedLockCollection : "tenants", others);
}

errors::Error LiveStore::TakeSeedLock(const context::Context& ctx) {
  return takeSeedLock(ctx, handles_->Must(kSeedLockCollection), [](const std::string& line) { logf("%s", line); });
}

errors::Error LiveStore::ReleaseSeedLock() { return releaseSeedLock(); }

errors::Result<std::string> LiveStore::ResolveTenantID(const context::Context& ctx, const std::string& slug) {
  return resolveTenantID(ctx, *handles_, slug);
}

errors::Result<SeededTenant> LiveStore::SeedRoles(const context::Context& ctx, const std::string& tenantID,
                                                  const std::vector<std::string>& uids) {
  return seedRoles(ctx, *handles_, tenantID, uids);
}

errors::Result<std::string> LiveStore::AssignAdmins(const context::Context& ctx, const std::string& tenantID,
                                                    const std::vector<std::string>& uids, const SeededTenant& seeded) {
  return assignAdmins(ctx, *handles_, tenantID, uids, seeded);
}

errors::Result<int64_t> LiveStore::RevokeAdmins(const context::Context& ctx, const mongo::Conf& conf,
                                                const std::string& tenantID, const std::vector<std::string>& uids) {
  handles_ = mustReachStore(ctx, conf, "roles", {"user_roles"});
  return revokeAdmins(ctx, *handles_, tenantID, uids);
}

errors::Result<std::string> LiveStore::CheckRights(const context::Context& ctx, const mongo::Conf& conf,
                                                   bool tenantGiven) {
  return checkRights(ctx, conf, fullRunRights(!tenantGiven));
}

std::string storeName(const mongo::Conf& conf) {
  auto uri = mongo::buildConnectionURI(conf);
  return uri.ok() ? "the store at " + mongo::redactConnectionURI(*uri) : "the store";
}

ReportFigures liveFigures() {
  const mongo::OperationTally store = mongo::Tally();
  return {store.operations, store.roundTrips, mailboxRequestsSent()};
}

}  // namespace brimwell::cmd
