// The seed lock while the store phase writes, given back however the phase
// ends.
#pragma once

#include "internal/command/run/peers.hpp"
#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// Gives back the store's seed lock when it goes out of scope, unless
// Release gave it back already; a failure then is no matter: the run fails
// anyway, and the lease ends on its own.
class SeedLockHold {
 public:
  explicit SeedLockHold(Store& store) : store_(store) {}
  ~SeedLockHold() {
    if (!released_) (void)store_.ReleaseSeedLock();
  }
  SeedLockHold(const SeedLockHold&) = delete;
  SeedLockHold& operator=(const SeedLockHold&) = delete;

  // Gives the lock back now, for a run that goes on only if that worked.
  errors::Error Release() {
    released_ = true;
    return store_.ReleaseSeedLock();
  }

 private:
  Store& store_;
  bool released_ = false;
};

}  // namespace brimwell::cmd
