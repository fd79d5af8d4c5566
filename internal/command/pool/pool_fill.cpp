#include "internal/command/pool/pool_fill.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {
namespace {

using context::Clock;

constexpr size_t kHoldersNamed = 3;

// Sleeps `pause`, or less when `ctx` ends first.
void pauseWithin(const context::Context& ctx, Clock::duration pause) {
  const auto left = ctx.Remaining().value_or(pause);
  std::this_thread::sleep_for(std::max(std::min(pause, left), Clock::duration::zero()));
}

// Takes over the dead claims of `look`; strands those never answered, and
// hands the rest to steps.recover. False when recover failed; *took tells
// whether this run took any.
errors::Result<bool> recoverDead(StorePool& pool, const PoolLook& look, const FillSteps& steps, int64_t* recovered,
                                 bool* took) {
  std::vector<LedgerAccount> registered;
  *took = false;
  for (const OpenClaim& claim : look.others) {
    if (!claim.dead) continue;
    auto taken = pool.takeOver(claim);
    if (!taken.ok()) return taken.error();
    if (!*taken) continue;  // another run is taking it over
    *took = true;
    if (claim.account.state == AccountState::kClaimed) {
      steps.progress(format::Sprintf("%s: stranded, left out: %s", claim.account.email, kUnknownOutcome));
      if (errors::Error err = pool.Stranded(claim.account.email, kUnknownOutcome)) return err;
      continue;
    }
    registered.push_back(claim.account);
  }
  if (registered.empty()) return true;
  *recovered += static_cast<int64_t>(registered.size());
  return steps.recover(registered);
}

}  // namespace

std::string describeClaims(const std::vector<OpenClaim>& claims) {
  // Holders in the order of their first claim, with their claims counted.
  std::vector<const mongo::Lease*> holders;
  std::map<std::string, size_t> counted;
  for (const OpenClaim& c : claims) {
    if (counted[c.holder.Token.Hex()]++ == 0) holders.push_back(&c.holder);
  }
  std::string line = format::Sprintf("%d accounts that other runs claimed: ", claims.size());
  for (size_t i = 0; i < holders.size() && i < kHoldersNamed; ++i) {
    const mongo::Lease& h = *holders[i];
    line += format::Sprintf("%s%d by pid %d on %s until %s", i == 0 ? "" : ", ", counted[h.Token.Hex()], h.PID, h.Host,
                            logger::Timestamp(h.Until, 0));
  }
  if (holders.size() > kHoldersNamed) line += format::Sprintf(" and %d more runs", holders.size() - kHoldersNamed);
  return line;
}

errors::Result<PoolFill> fillPool(StorePool& pool, const context::Context& ctx, const FillOptions& options,
                                  const FillSteps& steps) {
  PoolFill fill;
  // A pool that is full already costs this one read.
  auto first = pool.firstConfirmed(options.count);
  if (!first.ok()) return first.error();
  if (static_cast<int64_t>(first->size()) == options.count) {
    fill.accounts = std::move(*first);
    return fill;
  }
  first->clear();
  first->shrink_to_fit();

  bool announced = false;
  auto pause = std::chrono::duration_cast<Clock::duration>(options.firstPause);
  for (;;) {
    auto look = pool.look();
    if (!look.ok()) return look.error();
    if (std::any_of(look->others.begin(), look->others.end(), [](const OpenClaim& c) { return c.dead; })) {
      bool took = false;
      auto recovered = recoverDead(pool, *look, steps, &fill.recovered, &took);
      if (!recovered.ok()) return recovered.error();
      if (!*recovered) {
        fill.stopped = true;
        return fill;
      }
      // Those other runs are taking over are waited for like live claims.
      if (took) continue;
    }
    // Every number up to the highest is confirmed, lost or open: what the
    // open claims do not bring, this run claims.
    const int64_t counting = look->highest - look->lost;
    const size_t open = look->others.size() + look->mineOpen;
    if (counting - static_cast<int64_t>(open) >= options.count) break;
    const int64_t want = options.count - counting;
    if (want > 0) {
      const int64_t next = look->highest + 1;
      auto claimed = pool.claim(next, steps.addresses(next, std::min(want, options.block)));
      if (!claimed.ok()) return claimed.error();
      if (claimed->empty()) continue;  // another run took the number first
      fill.made += static_cast<int64_t>(claimed->size());
      if (!steps.make(*claimed)) {
        fill.stopped = true;
        return fill;
      }
      pause = std::chrono::duration_cast<Clock::duration>(options.firstPause);
      continue;
    }
    if (look->others.empty()) {
      // Only this run's own claims are open, and no step is working on them.
      fill.stopped = true;
      return fill;
    }
    if (!announced) {
      steps.progress("waiting for " + describeClaims(look->others));
      announced = true;
    }
    pauseWithin(ctx, pause);
    if (errors::Error done = ctx.Err()) {
      return format::Errorf("waited for %s: %w", describeClaims(look->others), done);
    }
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(options.longestPause));
  }

  auto accounts = pool.firstConfirmed(options.count);
  if (!accounts.ok()) return accounts.error();
  if (static_cast<int64_t>(accounts->size()) < options.count) {
    return format::Errorf(
        "%s holds %d confirmed accounts where its numbers say %d or more: an address was removed by hand; remove the "
        "pool and fill it again",
        pool.path(), accounts->size(), options.count);
  }
  fill.accounts = std::move(*accounts);
  return fill;
}

}  // namespace brimwell::cmd
