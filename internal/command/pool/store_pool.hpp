// The accounts pool of -accounts store:NAME: the accounts file's records
// kept in the store (mongo::AccountPool gives the documents), so that runs
// on any number of machines fill and use one pool together.
//
// A run opens the pool with a lease of its own: a token, its process's
// identity, and an end in the store's time (its deadline plus the 5.5 s a
// signalled run may still take, as the seed lock's). Every address it claims
// carries that lease. The run's writes to the store all land before the
// lease ends (the store layer sends nothing past the deadline), so once the
// lease has ended in the store's time, or its process is certainly gone, no
// write of the holder can come any more and another run may take the claim
// over. A takeover is guarded, as the seed lock's is, by a document in
// brimwell_locks named after the claim and its old token that only one run
// can insert.
//
// The numbers of a pool have no gaps: a run claims only from the highest
// number on, and nothing but the removal of the whole pool deletes an
// address. A pool that should hold N confirmed accounts is therefore full
// enough once its numbers reach N plus those that can no longer count
// (stranded, taken): what is above that, no run claims.
//
// A reuse reads the pool's roster (mongo::PoolRoster), not its addresses:
// the confirmed accounts of the pool's settled beginning, the numbers from 1
// on that are all confirmed, stranded or taken (states no run changes
// again). The first part lists the first RosterShape::first of them, each
// next part twice as many as the one before, up to RosterShape::largest. A
// run that had to read the addresses to hand its accounts over writes what
// of them has settled into the roster, so that the runs after it read only
// that.
// What a roster lists never changes, so a part written twice, or by two
// runs at once, only ever grows or stays a correct beginning.
//
// What each operation costs in requests is said beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/ledger/ledger_records.hpp"
#include "internal/command/pool/write_gate.hpp"
#include "internal/command/store_phase/process_identity.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/lease.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/mongo/pool/account_pool.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"

namespace brimwell::cmd {

// The prefix of -accounts that names a pool in the store.
inline constexpr const char* kStorePoolPrefix = "store:";

// Why a claim whose registration may have been sent, and whose answer never
// came, is stranded: the service may hold the address.
inline constexpr const char* kUnknownOutcome =
    "unknown: its run ended before the service answered for it, if the registration was sent at all";

// True when `accounts` (the -accounts value) names a pool in the store.
bool isStorePool(const std::string& accounts);

// The pool's name out of `accounts` ("store:NAME"): 1 to 64 letters, digits,
// ".", "_" and "-"; an error saying so otherwise.
errors::Result<std::string> storePoolName(const std::string& accounts);

// A claim of another run that is still open (claimed, registered, confirming).
struct OpenClaim {
  LedgerAccount account;
  mongo::Lease holder;
  bool dead = false;  // its lease has ended in the store's time, or its process has been seen gone for 2 s
};

// What a look at the pool found: enough to decide what to claim.
struct PoolLook {
  int64_t highest = 0;           // the highest number
  int64_t lost = 0;              // addresses stranded or taken
  std::vector<OpenClaim> others;  // open claims of other runs, by number
  size_t mineOpen = 0;           // this run's claims still open
};

// How long the roster's parts are (tests make them short).
struct RosterShape {
  int64_t first = 1000;    // the accounts the first part lists
  int64_t largest = 64000;  // the most one part lists
};

class StorePool {
 public:
  // Opens pool `settings.path` ("store:NAME") in `accounts` (the model of
  // mongo::kAccountPoolCollection) with `locks` (brimwell_locks) for the
  // takeovers and `rosters` (mongo::kPoolRosterCollection) for its roster,
  // for the run `self` whose deadline is `ctx`'s. Creates the
  // indexes (3 requests), reads the store's clock (1 the first time), and
  // inserts the header or reads it back (1 or 2 more); a header of another
  // setup is refused as the accounts file refuses one ("store:NAME holds the
  // accounts of another setup: ..." naming each difference); for readOnly
  // (-revoke) nothing is written and a pool without a header is an error.
  // Later calls use `ctx` too.
  static errors::Result<std::unique_ptr<StorePool>> Open(const context::Context& ctx,
                                                         std::shared_ptr<mongo::Model> accounts,
                                                         std::shared_ptr<mongo::Model> locks,
                                                         std::shared_ptr<mongo::Model> rosters,
                                                         const LedgerSettings& settings, const ProcessIdentity& self,
                                                         RosterShape shape = {});

  // "store:NAME", as messages name the pool.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // This run's claims, those it made and those it took over, by number;
  // no request.
  std::vector<LedgerAccount> mine() const;

  // The first `count` confirmed accounts by number (fewer when there are not
  // that many), memory for those only. From the roster when it lists that
  // many: 1 request a part read (1 up to RosterShape::first accounts, about
  // log2(count / first) + 1 beyond). Otherwise the roster's parts, then 1
  // read of the addresses after the last account they list; what of those
  // has settled goes into the roster (1 request a part written, 3 when it
  // replaces a shorter one). A roster that cannot be read or written (a
  // login without the rights on its collection) is said in one line; the
  // addresses are read instead.
  errors::Result<std::vector<LedgerAccount>> firstConfirmed(int64_t count);

  // The highest number, the lost addresses and the open claims of others:
  // 1 request, which reads every address of the pool.
  errors::Result<PoolLook> look();

  // Claims the addresses `emails`, numbered `first` on, for this run, in that
  // order, up to the first number another run has: those claimed, a prefix
  // of `emails`. 1 request (2 when a number was taken).
  errors::Result<std::vector<LedgerAccount>> claim(int64_t first, const std::vector<std::string>& emails);

  // Takes `dead`'s claim over for this run: true when this run has it now,
  // false when another run is taking it over. The guard lasts 10 s; one
  // that has ended, or whose run is certainly gone, is removed and the
  // insert tried once more. 2 requests (the guard's insert and the update);
  // when a guard was there, 2 (its insert and read), or 5 when it is removed.
  errors::Result<bool> takeOver(const OpenClaim& dead);

  // The changes of this run's claims, as the accounts file has them; each is
  // 1 request, conditional on this run's token and the state it changes
  // from, and an error when the address is not this run's or no longer in
  // that state. Registered from claimed, Confirming from registered or
  // confirming (a claim taken over), Confirmed from either, Taken from
  // claimed, Stranded from any open state.
  errors::Error Registered(const LedgerAccount& account);
  errors::Error Confirming(const std::string& email);
  errors::Error Confirmed(const std::string& email, bool durable);
  errors::Error Taken(const std::string& email);
  errors::Error Stranded(const std::string& email, const std::string& why);

  // The tenant id the header holds; empty when no run has recorded it.
  std::string tenantID() const;
  // Records the tenant's id: 2 requests (the conditional update and the
  // read back); nothing when the header holds it already, an error when it
  // holds another.
  errors::Error RecordTenantID(const std::string& tenantID);

  // Ends this run's claims that are still open: those never sent (claimed)
  // become stranded, since no answer tells whether the service has them;
  // the others' lease ends now, so that a later run recovers them from
  // their mail without waiting for it. Then removes this run's takeover
  // guards and any that have ended. 1 request per claimed address, 2 more.
  // From the call on, every other write of this run's claims (claim,
  // takeOver, the changes) is refused; those under way are waited for
  // first, so that none lands after the end. Safe from any thread while the
  // run goes on; a later call waits for the first one's writes and sends
  // nothing. The requests go out within `ctx` (the run's own without it)
  // and never after the run's lease has ended; with `ctx` over, none goes
  // out and the claims end with the lease.
  errors::Error EndClaims(const context::Context& ctx);
  errors::Error EndClaims() { return EndClaims(ctx_); }

  // The uids of the pool's accounts, by number, each to `each`: 1 request.
  errors::Error EachUID(const std::function<void(const std::string& uid)>& each);

 private:
  StorePool(const context::Context& ctx, std::shared_ptr<mongo::Model> accounts, std::shared_ptr<mongo::Model> locks,
            std::shared_ptr<mongo::Model> rosters, std::string path, std::string name, mongo::Lease lease,
            mongo::ServerClock clock, ProcessIdentity self, RosterShape shape)
      : shape_(shape),
        ctx_(ctx),
        pool_(std::move(accounts)),
        locks_(std::move(locks)),
        roster_(std::move(rosters)),
        path_(std::move(path)),
        name_(std::move(name)),
        lease_(std::move(lease)),
        clock_(clock),
        self_(std::move(self)) {}

  // What the roster gave towards `count` accounts.
  struct RosterRead {
    std::vector<LedgerAccount> accounts;  // by number
    std::vector<size_t> stored;           // the accounts each part read lists, by part
  };
  errors::Result<RosterRead> readRoster(int64_t count);
  // Writes the parts of the roster that `settled` (the settled beginning's
  // confirmed accounts, by number) lists more of than `stored` says.
  errors::Error writeRoster(const std::vector<LedgerAccount>& settled, const std::vector<size_t>& stored);
  size_t partSize(int64_t part) const;

  errors::Error change(const std::string& email, AccountState to, const std::vector<AccountState>& from,
                       const std::function<void(mongo::PoolAccount&)>& apply);
  std::string guardPrefix() const;
  bool settledGone(const mongo::Lease& holder);
  enum class TakeBack { kNo, kRetaken, kConfirmed };
  errors::Result<TakeBack> takeBack(int64_t number);

  const RosterShape shape_;
  const context::Context ctx_;
  mongo::AccountPool pool_;
  mongo::LeaseStore locks_;
  mongo::PoolRoster roster_;
  const std::string path_;
  const std::string name_;
  const mongo::Lease lease_;
  const mongo::ServerClock clock_;
  const ProcessIdentity self_;
  mongo::PoolHeader header_;
  context::Clock::time_point leaseEnds_{};  // when the lease ends, on this process's clock

  WriteGate gate_;  // closed by EndClaims
  mutable std::mutex mu_;
  std::map<std::string, mongo::PoolAccount> mine_;  // this run's claims, by address
  std::map<std::string, context::Clock::time_point> goneSince_;  // holders seen gone, by token, since when
};

// The stored name of `state` ("claimed", "registered", ...).
const char* poolStateName(AccountState state);

}  // namespace brimwell::cmd
