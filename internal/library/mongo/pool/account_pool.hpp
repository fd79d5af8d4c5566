// AccountPool: pools of accounts kept in the store, in one collection of the
// tool's own. A pool is one header document and one document per address
// number:
//
//   {"pool": P, "n": 0, "base": B, "tenant": T, "database": D, "email": PATTERN,
//    "password_check": C, "tenant_id": ID (once a run knew it)}       the header
//   {"pool": P, "n": N, "email": ADDRESS, "state": S, "uid": U, "challenge_id": C,
//    "at": MS, "expires_in": SECONDS, "why": TEXT,
//    "host": ..., "pid": ..., "boot_id": ..., "pid_ns": ..., "started": ...,
//    "since": DATE, "until": DATE, "token": OID}                       an address
//
// N counts from 1. The last nine keys of an address are the lease of the run
// that holds its claim (lease.hpp gives their form), dates in the store's
// time. The unique indexes on (pool, n) and (pool, email) make the insert of
// a number exclusive: of two runs inserting one number, one gets a duplicate
// key. Every change after the insert is an update conditional on the pool,
// the number, the holder's token and the states it may change from; on
// servers that apply a filtered update in two steps, the caller makes sure
// that only one run changes an address at a time (the holder, or the one
// run whose takeover guard went in).
//
// Every operation is one request unless it says otherwise, and logs like any
// other of the collection model. Reads hand documents over one at a time
// (Model::FindEach), so a pool of any size costs the memory of one cursor
// batch plus what the caller keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/lease.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::mongo {

inline constexpr const char* kAccountPoolCollection = "brimwell_accounts";

struct PoolHeader {
  objectid::ObjectID ID;  // the header document's _id: a new one each time a pool is made
  std::string Pool;
  std::string Base;
  std::string Tenant;
  std::string Database;
  std::string Email;  // the address pattern
  std::string PasswordCheck;
  std::string TenantID;  // empty until a run records it
};

struct PoolAccount {
  std::string Pool;
  int64_t Number = 0;
  std::string Email;
  std::string State;
  std::string UID;
  std::string ChallengeID;
  int64_t RegisteredAt = 0;  // ms since the Unix epoch
  int64_t ExpiresIn = 0;     // seconds
  std::string Why;
  Lease Holder;  // its ID is not stored
};

class AccountPool {
 public:
  // `coll` is the model of kAccountPoolCollection.
  explicit AccountPool(std::shared_ptr<Model> coll) : coll_(std::move(coll)) {}

  // The unique indexes on (pool, n) and (pool, email), and (pool, state, n)
  // for the reads by state: three requests, each a no-op when the index is
  // there already.
  errors::Error CreateIndexes(const context::Context& ctx);

  // Stores `header` (with its ID): true when it went in, false when the
  // pool has one.
  errors::Result<bool> InsertHeader(const context::Context& ctx, const PoolHeader& header);
  // The header of `pool`, or nothing when there is none.
  errors::Result<std::optional<PoolHeader>> ReadHeader(const context::Context& ctx, const std::string& pool);
  // Writes `tenantID` into the header of `pool` unless it holds one already.
  errors::Error SetTenantID(const context::Context& ctx, const std::string& pool, const std::string& tenantID);

  // Inserts `claims`, which number consecutive addresses upwards and carry
  // one holder, in that order, stopping at the first number that is taken:
  // the number of claims that went in, a prefix of `claims`. A duplicate
  // key costs one more request, which reads the holder's claims back.
  errors::Result<size_t> Claim(const context::Context& ctx, const std::vector<PoolAccount>& claims);

  // Sets the state, uid, challenge, times and why of `after`'s address from
  // `after`, but only while its holder's token is `token` and its state one
  // of `from`: true when the address matched.
  errors::Result<bool> Change(const context::Context& ctx, const PoolAccount& after, const objectid::ObjectID& token,
                              const std::vector<std::string>& from);

  // Gives the address `number` of `pool` the holder `next`, but only while it
  // carries `oldToken` and its state is one of `from`: true when it did.
  errors::Result<bool> TakeOver(const context::Context& ctx, const std::string& pool, int64_t number,
                                const objectid::ObjectID& oldToken, const std::vector<std::string>& from,
                                const Lease& next);

  // Sets the "until" of the addresses `numbers` of `pool` held by `token` to
  // `until`: one request for all; the number of addresses matched.
  errors::Result<int64_t> EndLeases(const context::Context& ctx, const std::string& pool,
                                    const std::vector<int64_t>& numbers, const objectid::ObjectID& token,
                                    std::chrono::system_clock::time_point until);

  // The addresses of `pool` numbered above `above` in one of `states` (all
  // when empty), by number, at most `limit` when it is above 0, each handed
  // to `each` (false stops).
  errors::Error Each(const context::Context& ctx, const std::string& pool, const std::vector<std::string>& states,
                     int64_t above, int64_t limit, const std::function<bool(const PoolAccount&)>& each);
  // The address `number` of `pool`, or nothing when there is none.
  errors::Result<std::optional<PoolAccount>> Read(const context::Context& ctx, const std::string& pool,
                                                  int64_t number);
  // The uids of `pool`'s addresses that have one, by number, each to `each`.
  errors::Error EachUID(const context::Context& ctx, const std::string& pool,
                        const std::function<void(const std::string& uid)>& each);

  // The store's clock (Model::ReadClock).
  errors::Result<ServerClock> Clock(const context::Context& ctx) { return coll_->ReadClock(ctx); }

 private:
  std::shared_ptr<Model> coll_;
};

}  // namespace brimwell::mongo
