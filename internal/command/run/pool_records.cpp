#include "internal/command/run/pool_records.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/command/store_phase/process_identity.hpp"
#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/pool/account_pool.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// Short, as the ends that do not return wait for it; claims not ended here
// end with their lease.
constexpr auto kEndTime = 1s;

// The pool of this process's records, for endProcessClaims.
std::mutex processPoolMu;
std::shared_ptr<StorePool> processPool;

}  // namespace

PoolRecords::~PoolRecords() {
  std::lock_guard<std::mutex> hold(processPoolMu);
  if (processPool == pool_) processPool.reset();
}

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
  std::shared_ptr<StorePool> opened = std::move(*pool);
  {
    // Before any claim: an end of the process from now on ends them all.
    std::lock_guard<std::mutex> hold(processPoolMu);
    processPool = opened;
  }
  return std::unique_ptr<AccountRecords>(new PoolRecords(std::move(opened)));
}

void endProcessClaims() {
  std::shared_ptr<StorePool> pool;
  {
    // Kept there: an end that comes meanwhile from another thread waits for
    // this one's writes.
    std::lock_guard<std::mutex> hold(processPoolMu);
    pool = processPool;
  }
  if (!pool) return;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kEndTime);
  (void)pool->EndClaims(ctx);
  cancel();
}

}  // namespace brimwell::cmd
