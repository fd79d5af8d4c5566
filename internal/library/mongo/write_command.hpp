// The write commands the collection model sends ("insert", "update",
// "delete"), built here rather than by the driver's helpers so that every
// write carries maxTimeMS: the server gives up on a write that it could
// only apply after the caller's deadline.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstddef>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/model.hpp"

namespace brimwell::mongo {

// What the server counted: "n" (inserted, matched or deleted documents; an
// update counts its upserted documents in it too) and the number of
// documents an update upserted.
struct WriteCounts {
  int64_t n = 0;
  int64_t upserted = 0;
  std::vector<BulkUpdateResult::Created> created;  // the upserted documents, as the reply lists them
};

// Sends {<verb>: <collection>, <listKey>: the `count` statements, ordered: true,
// maxTimeMS: <what is left before deadline, at least 1>} to the primary.
// A reply with write errors or a write-concern error fails like the
// driver's own helpers do: the first write error's message, with the codes
// in a StoreError (server_error.hpp).
errors::Result<WriteCounts> RunWriteCommand(mongoc_collection_t* coll, const char* verb, const char* listKey,
                                            const bson_t* const* statements, size_t count,
                                            context::Clock::time_point deadline);

// maxTimeMS for the server: what is left before `deadline`, at least 1.
int64_t ServerLimitMs(context::Clock::time_point deadline);

}  // namespace brimwell::mongo
