#include "internal/command/run/pool_records.hpp"

#include <algorithm>

#include "internal/command/store_phase/process_identity.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/pool/account_pool.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"

namespace brimwell::cmd {

int64_t PoolRecords::highestNumber() const {
  int64_t highest = 0;
  for (const LedgerAccount& a : pool_->mine()) highest = std::max(highest, a.number);
  return highest;
}

bool PoolRecords::holds(const std::string& email) const {
  const std::vector<LedgerAccount> mine = pool_->mine();
  return std::any_of(mine.begin(), mine.end(), [&](const LedgerAccount& a) { return a.email == email; });
}

errors::Error PoolRecords::Claim(const std::vector<std::pair<std::string, int64_t>>& addresses) {
  const std::vector<LedgerAccount> mine = pool_->mine();
  for (const auto& address : addresses) {
    const bool claimed = std::any_of(mine.begin(), mine.end(), [&](const LedgerAccount& a) {
      return a.email == address.first && a.number == address.second && a.state == AccountState::kClaimed;
    });
    if (!claimed) return format::Errorf("%s is no claim of this run in %s", address.first, path());
  }
  return {};
}

errors::Result<std::unique_ptr<AccountRecords>> openPoolRecords(const context::Context& ctx, const mongo::Conf& conf,
                                                                const LedgerSettings& settings) {
  mongo::Conf within = conf;
  within.CheckDeadline = ctx.Deadline();
  auto accounts = mongo::NewDocumentDB(&within, mongo::kAccountPoolCollection);
  if (!accounts.ok()) return accounts.error();
  auto locks = mongo::NewDocumentDB(&within, kSeedLockCollection);
  if (!locks.ok()) return locks.error();
  auto rosters = mongo::NewDocumentDB(&within, mongo::kPoolRosterCollection);
  if (!rosters.ok()) return rosters.error();
  // The models live as long as their handles, which are never closed.
  std::shared_ptr<mongo::Model> accountsModel(*accounts, &(*accounts)->GetClient());
  std::shared_ptr<mongo::Model> locksModel(*locks, &(*locks)->GetClient());
  std::shared_ptr<mongo::Model> rostersModel(*rosters, &(*rosters)->GetClient());
  auto pool = StorePool::Open(ctx, std::move(accountsModel), std::move(locksModel), std::move(rostersModel), settings,
                              ThisProcessIdentity());
  if (!pool.ok()) return pool.error();
  return std::unique_ptr<AccountRecords>(new PoolRecords(std::move(*pool)));
}

}  // namespace brimwell::cmd
