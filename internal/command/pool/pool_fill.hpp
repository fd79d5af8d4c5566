// Filling a pool in the store until its first N addresses by number that
// can count are confirmed, together with whatever other runs fill it at the
// same time.
//
// A run reuses what the pool holds and registers only what neither the pool
// nor the live claims of other runs will provide: it claims from the highest
// number on only while the numbers fall short of N plus the addresses that
// no longer count (stranded, taken), a block at a time, so that runs that
// start together share the work. Claims of runs that are over are taken
// over: one never answered is stranded (the service may hold it, so it is
// never registered again), the others are recovered from their mail. While
// only other runs' live claims are missing, it waits for them, with one
// line saying for whom, for as long as its context lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/command/ledger/ledger_records.hpp"
#include "internal/command/pool/store_pool.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

struct FillOptions {
  int64_t count = 1;   // the confirmed accounts the run hands over
  int64_t block = 32;  // the most addresses claimed at once
  std::chrono::milliseconds firstPause{50};     // the first pause of a wait for others' claims
  std::chrono::milliseconds longestPause{1000};  // pauses double up to this
};

// What the fill asks of the run: each step works on this run's claims in the
// pool, and keeps their records there as they change.
struct FillSteps {
  // The addresses numbered `first` to `first + count - 1`.
  std::function<std::vector<std::string>(int64_t first, int64_t count)> addresses;
  // Registers and confirms `claimed`, this run's new claims. False when any
  // failed: the fill stops.
  std::function<bool(const std::vector<LedgerAccount>& claimed)> make;
  // Recovers `taken`, claims this run took over from runs that are over,
  // each registered with its challenge known: from its mail, or stranded.
  // False when any failed for a reason that may pass: the fill stops.
  std::function<bool(const std::vector<LedgerAccount>& taken)> recover;
  // Writes one progress line.
  std::function<void(const std::string& line)> progress;
};

struct PoolFill {
  std::vector<LedgerAccount> accounts;  // the pool's first `count` confirmed, by number
  int64_t made = 0;                     // claims this run made and handed to `make`
  int64_t recovered = 0;                // claims taken over and handed to `recover`
  bool stopped = false;                 // a step failed; `accounts` is empty
};

// Fills `pool` as described above. Errors: the store's, unchanged; the end
// of `ctx` while waiting for others' claims ("waited for N accounts that
// other runs claimed: %w", naming them); a pool whose numbers do not add up
// (an address removed by hand).
errors::Result<PoolFill> fillPool(StorePool& pool, const context::Context& ctx, const FillOptions& options,
                                  const FillSteps& steps);

// The line that names who holds `claims`: "N accounts that other runs
// claimed: pid P on HOST until T, ..." (the first three holders, then how
// many more).
std::string describeClaims(const std::vector<OpenClaim>& claims);

}  // namespace brimwell::cmd
