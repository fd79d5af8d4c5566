// LeaseStore: lease documents in one collection, keyed by "_id", so that the
// store's unique "_id" index decides between two writers whatever other
// indexes the database has. A lease is
//
//   {"_id": <name>, "host": <holder's host name>, "pid": <holder's pid>,
//    "boot_id": <holder's kernel boot id>, "pid_ns": <holder's pid namespace>,
//    "started": <holder's start time, clock ticks after boot>,
//    "since": <date taken>, "until": <date it ends>, "token": <object id>}
//
// with both dates in the store's time (ServerClock). Every operation here
// logs like any other of the collection model.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/mongo/server_clock.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::mongo {

struct Lease {
  std::string ID;
  std::string Host;
  int64_t PID = 0;
  std::string BootID;
  std::string PIDNamespace;
  int64_t Started = 0;
  std::chrono::system_clock::time_point Since;
  std::chrono::system_clock::time_point Until;
  objectid::ObjectID Token;
};

// A stored document under a lease's name that lacks a token or an end:
// something other than this store wrote it.
extern const errors::Error ErrForeignLease;

// The holder's fields of `lease` (all but its name), in stored order, for
// documents that carry a lease of their own beside other keys.
void AppendLeaseHolder(bson_t* doc, const Lease& lease);
// Reads those fields of `doc` into *out, the name left as it is; false when
// the token or the "until" date is missing.
bool ReadLeaseHolder(const bson_t* doc, Lease* out);
// The lease as its log lines show it.
nlohmann::json RenderedLease(const Lease& lease);

class LeaseStore {
 public:
  // `coll` is the model of the leases' collection.
  explicit LeaseStore(std::shared_ptr<Model> coll) : coll_(std::move(coll)) {}

  // Stores `lease`: true when it went in, false when its ID is taken.
  errors::Result<bool> Insert(const context::Context& ctx, const Lease& lease);

  // The lease named `id`, or nothing when there is none. A document without
  // a token or an "until" date: ErrForeignLease, wrapped with its name.
  errors::Result<std::optional<Lease>> Read(const context::Context& ctx, const std::string& id);

  // Replaces the holder of the lease named next.ID, but only while it still
  // carries `oldToken`: true when it did. On servers that apply a filtered
  // update in two steps two callers may both see true; the caller guards it.
  errors::Result<bool> TakeOver(const context::Context& ctx, const objectid::ObjectID& oldToken, const Lease& next);

  // Removes the lease named `id` if it carries `token`: true when it did.
  errors::Result<bool> Release(const context::Context& ctx, const std::string& id, const objectid::ObjectID& token);

  // Removes every lease whose name starts with `prefix` and that carries
  // `token` or ended before `now`; the number removed. One request.
  errors::Result<int64_t> RemoveEnded(const context::Context& ctx, const std::string& prefix,
                                      const objectid::ObjectID& token, std::chrono::system_clock::time_point now);

  // The store's clock (Model::ReadClock).
  errors::Result<ServerClock> Clock(const context::Context& ctx) { return coll_->ReadClock(ctx); }

 private:
  std::shared_ptr<Model> coll_;
};

}  // namespace brimwell::mongo
