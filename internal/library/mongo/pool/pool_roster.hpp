// PoolRoster: the rosters of the account pools, in a collection of the
// tool's own beside the pools' (brimwell_rosters). A roster is what a reuse
// reads instead of a pool's addresses, in parts of one document each:
//
//   {"_id": "P/K", "pool": P, "part": K, "header": OID,
//    "accounts": "N\tADDRESS\tUID\n..."}                       part K of pool P
//
// "header" is the _id of the pool's header when the part was written: a
// pool removed and made again has a new one, and the parts of the pool
// before it no longer count. "accounts" is one line per account, in the
// order of their numbers; one text reads far faster than lists of values
// on servers that keep documents as JSON.
//
// A part is found by its _id alone, which servers look up without
// filtering documents themselves, and the collection holds nothing but
// rosters, so a read costs about the same whatever the pools hold. What a
// roster lists, and how long its parts are, is the caller's (StorePool).
// Every operation is one request unless it says otherwise, and logs like
// any other of the collection model, without the accounts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::mongo {

inline constexpr const char* kPoolRosterCollection = "brimwell_rosters";

// One account of a roster.
struct RosterEntry {
  int64_t Number = 0;
  std::string Email;
  std::string UID;
};

// True when `entry` can be written into a roster: its address and uid
// hold no control character (a line's separators among them).
bool Listable(const RosterEntry& entry);

class PoolRoster {
 public:
  // `coll` is the model of kPoolRosterCollection.
  explicit PoolRoster(std::shared_ptr<Model> coll) : coll_(std::move(coll)) {}

  // Part `part` (from 1) of the roster of `pool` whose header is `header`:
  // nothing when there is none, when it was written for another header, or
  // when it does not read as a part (a line that is not a number, a tab, an
  // address, a tab and a uid).
  errors::Result<std::optional<std::vector<RosterEntry>>> ReadPart(const context::Context& ctx,
                                                                   const std::string& pool,
                                                                   const objectid::ObjectID& header, int64_t part);

  // Stores `entries` (each Listable) as part `part` of the roster of `pool`
  // whose header is `header`, replacing the one there: 1 request when there
  // is none, 3 otherwise (the insert, the removal of the old part and the
  // insert again). When another run stores the part meanwhile, its part
  // stays.
  errors::Error WritePart(const context::Context& ctx, const std::string& pool, const objectid::ObjectID& header,
                          int64_t part, const std::vector<RosterEntry>& entries);

 private:
  std::shared_ptr<Model> coll_;
};

}  // namespace brimwell::mongo
