// The seed lock: a lease that lets one run at a time write a database's
// catalog, roles, links and grant.
//
// The lease is one document in the tool's own collection "brimwell_locks",
// keyed by "_id" "seed", so the store's unique "_id" index decides between
// two runs whatever other indexes the database has:
//
//   {"_id": "seed", "host": <holder's host name>, "pid": <holder's pid>,
//    "since": <date taken>, "until": <date it expires>, "token": <object id>}
//
// It is taken by an insert. A held lease is waited for with a short back-off
// for as long as the caller's context lasts. A lease that has expired, or
// whose holder on this very host no longer exists, is taken over by one
// conditional update on its token, so of two waiters only one can win; a
// short-lived claim document ("takeover-<token>") guards that update on
// servers whose updates match and write in two steps. The holder removes
// the lease when done (by its token, so never someone else's).
// Every store operation here logs like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/brimwell/settings.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::cmd {

inline constexpr const char* kSeedLockCollection = "brimwell_locks";
inline constexpr const char* kSeedLockID = "seed";

// Who holds a lease, and for how long.
struct LeaseHolder {
  std::string Host;
  int64_t PID = 0;
  std::chrono::system_clock::time_point Since;
  std::chrono::system_clock::time_point Until;
};

// This process as a holder whose lease lasts until the wall-clock time of
// `ctx`'s deadline plus the 5.5 s that a signalled run may still take
// (60 s from now when `ctx` has no deadline).
LeaseHolder ThisProcess(const context::Context& ctx);

class SeedLock {
 public:
  // `locks` is the model of kSeedLockCollection.
  explicit SeedLock(std::shared_ptr<mongo::Model> locks) : locks_(std::move(locks)) {}

  // Takes the lease for `self`. While another live holder has it, waits
  // (trying again after 50 ms, doubling up to 500 ms) and writes the progress
  // line "waiting for the seed lock, held by ..." once. Errors: when `ctx`
  // ends first, "held by pid %d on %s since %s, until %s: %w" with the
  // context's error; any other store failure unchanged.
  errors::Error Acquire(const context::Context& ctx, const LeaseHolder& self);

  // Removes the lease if this object holds it; afterwards it holds nothing.
  // Safe from any thread and more than once.
  errors::Error Release(const context::Context& ctx);

 private:
  // The stored lease: its holder and the token a takeover must match.
  struct Lease {
    LeaseHolder holder;
    objectid::ObjectID token;
  };

  // True when the document went in, false when `id` is taken.
  errors::Result<bool> insert(const context::Context& ctx, const std::string& id, const LeaseHolder& holder,
                              const objectid::ObjectID& token);
  // The document `id` as a lease, or nothing when there is none.
  errors::Result<std::optional<Lease>> read(const context::Context& ctx, const std::string& id);
  errors::Result<bool> takeOver(const context::Context& ctx, const Lease& old, const LeaseHolder& self,
                                const objectid::ObjectID& token);

  std::shared_ptr<mongo::Model> locks_;
  std::mutex mu_;
  std::optional<objectid::ObjectID> held_;  // the token of the lease this object holds
};

// The process's seed lock, through `handle`, a store handle on
// kSeedLockCollection: acquires the lease for this process.
errors::Error takeSeedLock(const context::Context& ctx, std::shared_ptr<mongo::DocumentDBUseCase> handle);

// Gives back the lease that takeSeedLock took, if any, within a deadline of
// its own (the run's may be over). Failures are logged by the store layer
// and otherwise ignored: the lease then expires on its own.
void releaseSeedLock();

// releaseSeedLock, then exitf.
template <typename... A>
[[noreturn]] void exitfReleasingSeedLock(std::string_view format, const A&... a) {
  releaseSeedLock();
  exitf(format, a...);
}

}  // namespace brimwell::cmd
