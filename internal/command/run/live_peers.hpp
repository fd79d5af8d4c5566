// The peers of a run as the command meets them: the service's API through
// the registration client, the mail catcher through the mailbox subsystem,
// the store through the store phase.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/command/run/peers.hpp"
#include "internal/command/store_phase/store_handles.hpp"

namespace brimwell::cmd {

class LiveService final : public Service {
 public:
  explicit LiveService(RegistrationSettings settings) : settings_(std::move(settings)) {}
  errors::Result<registerResp> Register(const context::Context& ctx, const std::string& email, std::string_view who,
                                        const RateLimitObserver& onWait) override;
  errors::Error Confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code,
                        std::string_view who, const RateLimitObserver& onWait) override;
  errors::Error Check(const context::Context& ctx) override;

 private:
  RegistrationSettings with(const RateLimitObserver& onWait) const;
  RegistrationSettings settings_;
};

class LiveMailbox final : public Mailbox {
 public:
  explicit LiveMailbox(MailboxSettings settings) : settings_(std::move(settings)) {}
  // The API picked for one watch serves the next: it is asked only once a run.
  errors::Error Note(const context::Context& ctx, const std::vector<std::string>& addresses) override;
  errors::Error WatchSince(const context::Context& ctx, const std::vector<std::string>& addresses,
                           const std::vector<int64_t>& since) override;
  errors::Result<FoundCode> Poll(const context::Context& ctx, std::chrono::nanoseconds timeout) override;
  // A refused login ends every wait; any other failure is silent, and the
  // next round tries again.
  PollResults Look(const context::Context& ctx, const std::vector<std::string>& waiting) override;
  errors::Error Delete(const context::Context& ctx, const std::string& id) override;
  int64_t LookRequests() const override;
  std::string Name() const override;

 private:
  MailboxSettings settings_;
  std::optional<RunMailbox> watching_;
};

class LiveStore final : public Store {
 public:
  // Says in one line when the store is slow to answer, then opens the
  // handles of the store phase (mustReachStore).
  void Open(const context::Context& ctx, const mongo::Conf& conf, bool tenantGiven) override;
  errors::Error TakeSeedLock(const context::Context& ctx) override;
  errors::Error ReleaseSeedLock() override;
  errors::Result<std::string> ResolveTenantID(const context::Context& ctx, const std::string& slug) override;
  errors::Result<SeededTenant> SeedRoles(const context::Context& ctx, const std::string& tenantID,
                                         const std::vector<std::string>& uids) override;
  errors::Result<std::string> AssignAdmins(const context::Context& ctx, const std::string& tenantID,
                                           const std::vector<std::string>& uids, const SeededTenant& seeded) override;
  errors::Result<int64_t> RevokeAdmins(const context::Context& ctx, const mongo::Conf& conf,
                                       const std::string& tenantID, const std::vector<std::string>& uids) override;
  errors::Result<std::string> CheckRights(const context::Context& ctx, const mongo::Conf& conf,
                                          bool tenantGiven) override;

 private:
  // Kept until the process ends: their threads are never waited for.
  std::unique_ptr<StoreHandles> handles_;
};

// The store as a progress line names it: its connection string, password masked.
std::string storeName(const mongo::Conf& conf);

// The figures of the process's store and mailbox so far, for the report.
ReportFigures liveFigures();

}  // namespace brimwell::cmd
