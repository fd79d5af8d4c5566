// What a run asks of the world outside the process: the service, the
// mailbox, the store and the clock. The command hands the run the live
// forms (live_peers.hpp); tests hand it fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/registration/registration.hpp"
#include "internal/command/registration/registration_json.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// The service's registration API. `who` names the account in the messages
// of a run of many (empty in a run of one); `onWait` (may be empty) is told
// of each rate-limit wait.
class Service {
 public:
  virtual ~Service() = default;
  virtual errors::Result<registerResp> Register(const context::Context& ctx, const std::string& email,
                                                std::string_view who, const RateLimitObserver& onWait) = 0;
  virtual errors::Error Confirm(const context::Context& ctx, const std::string& challengeID, const std::string& code,
                                std::string_view who, const RateLimitObserver& onWait) = 0;
  // -check: a request that proves the API answers at its base URL and makes
  // no account (checkService).
  virtual errors::Error Check(const context::Context& ctx) = 0;
};

// The mailbox the codes come from, watching the addresses of the last
// Note or WatchSince.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // Before `addresses` are registered: notes the mail already there for them.
  virtual errors::Error Note(const context::Context& ctx, const std::vector<std::string>& addresses) = 0;
  // For registrations an earlier run made at the times `since` (ns since the
  // Unix epoch, one per address): mail before them is not theirs.
  virtual errors::Error WatchSince(const context::Context& ctx, const std::vector<std::string>& addresses,
                                   const std::vector<int64_t>& since) = 0;
  // The one watched address's code, waited for up to `timeout`.
  virtual errors::Result<FoundCode> Poll(const context::Context& ctx, std::chrono::nanoseconds timeout) = 0;
  // One look for every watched address, answered for those in `waiting`.
  virtual PollResults Look(const context::Context& ctx, const std::vector<std::string>& waiting) = 0;
  // Deletes the message `id`.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& id) = 0;
  // The looks sent since the last Note or WatchSince.
  virtual int64_t LookRequests() const = 0;
  // The catcher that answered the last Note or WatchSince: "MailHog" or "Mailpit".
  virtual std::string Name() const = 0;
};

// The store phase's side of the store.
class Store {
 public:
  virtual ~Store() = default;
  // Opens what a full run writes through, before anyone is registered; a
  // store that cannot be used ends the process as the store handle does.
  // `tenantGiven`: the tenant is not looked up.
  virtual void Open(const context::Context& ctx, const mongo::Conf& conf, bool tenantGiven) = 0;
  virtual errors::Error TakeSeedLock(const context::Context& ctx) = 0;
  // Gives back what TakeSeedLock took, if anything.
  virtual errors::Error ReleaseSeedLock() = 0;
  virtual errors::Result<std::string> ResolveTenantID(const context::Context& ctx, const std::string& slug) = 0;
  virtual errors::Result<SeededTenant> SeedRoles(const context::Context& ctx, const std::string& tenantID,
                                                 const std::vector<std::string>& uids) = 0;
  virtual errors::Result<std::string> AssignAdmins(const context::Context& ctx, const std::string& tenantID,
                                                   const std::vector<std::string>& uids,
                                                   const SeededTenant& seeded) = 0;
  // -revoke: opens what it needs itself (ending the process as Open does).
  virtual errors::Result<int64_t> RevokeAdmins(const context::Context& ctx, const mongo::Conf& conf,
                                               const std::string& tenantID, const std::vector<std::string>& uids) = 0;
  // -check, once Open has: the login's rights on what a run works on, where
  // the server lists them (checkRights).
  virtual errors::Result<std::string> CheckRights(const context::Context& ctx, const mongo::Conf& conf,
                                                  bool tenantGiven) = 0;
};

// Everything a run reaches outside the process through.
struct RunSeams {
  Service* service = nullptr;
  Mailbox* mailbox = nullptr;
  Store* store = nullptr;
  OpenRecords openRecords;
  // Milliseconds since the Unix epoch, as the accounts' records keep time.
  std::function<int64_t()> nowMillis;
  // When the process started, for the report.
  std::chrono::system_clock::time_point startedAt;
};

}  // namespace brimwell::cmd
