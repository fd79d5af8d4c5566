// The accounts pool in the store (-accounts store:NAME) behind
// AccountRecords: the changes go to the pool (StorePool); what the records
// read back is this run's own claims only, since a pool may hold far more
// accounts than a run keeps in memory. The run fills it with fillPool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/command/pool/store_pool.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

class PoolRecords final : public AccountRecords {
 public:
  explicit PoolRecords(std::shared_ptr<StorePool> pool) : pool_(std::move(pool)) {}
  ~PoolRecords() override;

  const std::string& path() const override { return pool_->path(); }
  // This run's claims.
  std::vector<LedgerAccount> accounts() const override { return pool_->mine(); }
  std::string tenantID() const override { return pool_->tenantID(); }
  // The highest number of this run's claims.
  int64_t highestNumber() const override;
  // The number after the highest of this run's claims; the pool's own
  // numbers come from its fill.
  errors::Result<int64_t> nextNumbers(int64_t) const override { return highestNumber() + 1; }
  // True when `email` is one of this run's claims.
  bool holds(const std::string& email) const override;

  // The fill claimed the addresses in the store already: an error unless
  // each is this run's claim, never answered yet.
  errors::Error Claim(const std::vector<std::pair<std::string, int64_t>>& addresses) override;
  errors::Error Taken(const std::string& email) override { return pool_->Taken(email); }

  errors::Error Registered(const LedgerAccount& account) override { return pool_->Registered(account); }
  errors::Error Confirming(const std::string& email) override { return pool_->Confirming(email); }
  errors::Error Confirmed(const std::string& email, bool durable) override {
    return pool_->Confirmed(email, durable);
  }
  errors::Error Stranded(const std::string& email, const std::string& why) override {
    return pool_->Stranded(email, why);
  }
  errors::Error RecordTenantID(const std::string& tenantID) override { return pool_->RecordTenantID(tenantID); }
  // Every change is in the store once it returns.
  errors::Error Sync() override { return {}; }
  errors::Error EachUID(const std::function<void(const std::string& uid)>& each) override {
    return pool_->EachUID(each);
  }
  StorePool* pool() override { return pool_.get(); }

 private:
  std::shared_ptr<StorePool> pool_;
};

// Opens the pool that settings.path names in the store of `conf` (handles
// on brimwell_accounts and brimwell_locks, within `ctx`'s deadline), for
// this process: endProcessClaims ends its claims. A store that cannot be
// reached is an error like any other of the records.
errors::Result<std::unique_ptr<AccountRecords>> openPoolRecords(const context::Context& ctx, const mongo::Conf& conf,
                                                                const LedgerSettings& settings);

// Ends the claims of the pool that openPoolRecords opened (StorePool::EndClaims),
// if any and while its records last, within a deadline of its own of about
// a second (the run's may be over), for an end of the process that does not
// return to the run: a signal's, a store's that cannot be used. The flow's
// writes to the pool stop there. Failures are no matter: the process ends
// anyway, and the leases end on their own.
void endProcessClaims();

}  // namespace brimwell::cmd
