// The seed lock: a lease that lets one run at a time write a database's
// catalog, roles, links and grant.
//
// The lease is the document "seed" of the tool's own collection
// "brimwell_locks" (mongo::LeaseStore gives its form). All its times are in
// the store's time (mongo::ServerClock), and so are the comparisons made
// against them, so clocks that disagree between machines do not matter.
//
// The lease lasts until the holder's deadline plus the 5.5 s that a
// signalled run may still take. The store layer sends nothing for the
// holder once its deadline has passed, and every write carries maxTimeMS
// within it, so each of the holder's writes lands inside the lease.
//
// A held lease is waited for (read every 50 ms, doubling up to 500 ms) for
// as long as the caller's context lasts. It is taken over at once only when
// its holder is certainly gone (CertainlyGone: same kernel boot, same pid
// namespace, no such process), otherwise once its "until" has passed in the
// store's time. A takeover is one update conditional on the old token,
// guarded by a claim document ("takeover-<old token>") that only one waiter
// can insert, for servers whose filtered updates match and write in two
// steps. A reply that is lost (insert or takeover) is resolved by reading
// the lease and comparing tokens; claims left behind are removed by the
// next takeover once they have ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/command/store_phase/process_identity.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/lease.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::cmd {

inline constexpr const char* kSeedLockCollection = "brimwell_locks";
inline constexpr const char* kSeedLockID = "seed";

// The holder's lease was not there any more when it gave it back: it was
// taken over or removed by hand, so another run may have written meanwhile.
extern const errors::Error ErrSeedLockLost;

// Writes one progress line.
using ProgressFunc = std::function<void(const std::string&)>;

class SeedLock {
 public:
  // `locks` serves kSeedLockCollection; `progress` gets the one waiting line.
  SeedLock(std::shared_ptr<mongo::Model> locks, ProgressFunc progress)
      : store_(std::move(locks)), progress_(std::move(progress)) {}

  // Takes the lease for `self` until `ctx`'s deadline plus 5.5 s (60 s from
  // now without one), in the store's time. While another holder has it,
  // waits as described above and writes "waiting for the seed lock, held by
  // ..." once. Errors: when `ctx` ends first, "held by pid %d on %s since %s,
  // until %s: %w" with the context's error (and, for a lease that cannot
  // end soon, how to remove it by hand); any other store failure unchanged.
  errors::Error Acquire(const context::Context& ctx, const ProcessIdentity& self);

  // Removes the lease if this object holds it, or may hold it after an
  // unanswered request; afterwards it holds nothing. ErrSeedLockLost when it
  // held the lease and the lease was gone. Safe from any thread and more
  // than once.
  errors::Error Release(const context::Context& ctx);

 private:
  errors::Result<bool> tryInsert(const context::Context& ctx, const mongo::Lease& lease);
  errors::Result<bool> takeOver(const context::Context& ctx, const mongo::ServerClock& clock,
                                const mongo::Lease& old, const mongo::Lease& next);
  errors::Result<bool> ours(const context::Context& ctx, const std::string& id, const objectid::ObjectID& token,
                            const errors::Error& why);
  void hold(const objectid::ObjectID& token, bool certain);

  mongo::LeaseStore store_;
  ProgressFunc progress_;
  std::mutex mu_;
  std::optional<objectid::ObjectID> token_;  // the token of the lease this object holds or may hold
  bool certain_ = false;                     // the store confirmed that it holds it
};

// The process's seed lock, through `handle`, a store handle on
// kSeedLockCollection: acquires the lease for this process.
errors::Error takeSeedLock(const context::Context& ctx, std::shared_ptr<mongo::DocumentDBUseCase> handle,
                           ProgressFunc progress);

// Gives back the lease that takeSeedLock took, if any, within a deadline of
// its own (the run's may be over). ErrSeedLockLost when the lease was gone;
// other failures are logged by the store layer and otherwise ignored: the
// lease then ends on its own.
errors::Error releaseSeedLock();

}  // namespace brimwell::cmd
