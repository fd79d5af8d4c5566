// Model: the collection model that a store handle hands to the repositories.
//
// Every operation takes the caller's context first. An expired or cancelled
// context fails the operation at once with the context's error (no request
// is sent), and a server that stops answering cannot hold an operation much
// past the context's deadline. Errors of the driver and the server are
// returned unwrapped; a server error carries its codes (StoreError in
// server_error.hpp; IsDuplicateKey in duplicate.hpp reads them). A call that
// the deadline cut short wraps the context's error, so that
// errors::Is(err, context::ErrDeadlineExceeded) holds.
//
// After each data operation the model writes exactly one log line naming the
// collection and the operation, with the call's duration:
//   error  "mongo(%s) - %s - fail(%s) - %s"            (also "no documents")
//   slow   "[MONGO] mongo(%s) - slowcall - %s - ok - %s"  (over 500 ms)
//   info   "mongo(%s) - %s - ok - %s"
// where the last %s is a JSON array of the documents: the filter (FindOne,
// Find, DeleteOne), filter and update (UpdateOne, FindOneAndUpdate), or the
// rendered record (InsertOne). InsertMany and DeleteMany, and any operation
// whose documents cannot be rendered, use the forms without " - %s".
// Filters render as JSON objects with object ids as their hex text.
// The bulk operations send one command with many statements and log one line
// for it, named "BulkUpdate" or "BulkDelete", whose documents are the
// statements as sent: {"q": filter, "u": update, "upsert": bool} and
// {"q": filter, "limit": 0}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/library/mongo/server_clock.hpp"

namespace brimwell::mongo {

// One statement of a bulk update: `update` applied to the first document
// matching `filter`, creating one when none matches and `upsert` is set.
struct UpdateStatement {
  Document Filter;
  Document Update;
  bool Upsert = false;
};

// What a bulk update did: the number of documents its statements matched,
// and, for each statement that created a document, its position in the list
// as the store reports it and the created "_id" (nullopt when that is not an
// object id). Not every store reports the position right; the id is the
// surer guide.
struct BulkUpdateResult {
  struct Created {
    size_t Index = 0;
    std::optional<objectid::ObjectID> ID;
  };
  int64_t Matched = 0;
  std::vector<Created> Upserted;
};

class Model {
 public:
  virtual ~Model() = default;

  // The collection this model addresses.
  virtual const std::string& Collection() const = 0;

  // The first document matching `filter` into *out; ErrNotFound (doc-db.hpp)
  // when none matches.
  virtual errors::Error FindOne(const context::Context& ctx, const Document& filter, Document* out) = 0;

  // All documents matching `filter`, in the order of `sort` when it is not
  // null, else in the store's natural order. *out is replaced; an empty list
  // when none matches.
  virtual errors::Error Find(const context::Context& ctx, const Document& filter, const Document* sort,
                             std::vector<Document>* out) = 0;

  // Hands each document matching `filter` to `each` as the cursor reads
  // it, in the order of `sort` when it is not null: at most `limit` of them
  // when it is above 0, with only the keys of `projection` when that is not
  // null. `each` returns false to stop. Memory: the cursor's current batch,
  // whatever the number of matches. Logged as "Find".
  virtual errors::Error FindEach(const context::Context& ctx, const Document& filter, const Document* sort,
                                 const Document* projection, int64_t limit,
                                 const std::function<bool(const DocumentView& doc)>& each) = 0;

  // Applies `update` to the first match and stores the document as it is
  // after the update into *out; ErrNotFound when none matches. No upsert.
  virtual errors::Error FindOneAndUpdate(const context::Context& ctx, const Document& filter,
                                         const Document& update, Document* out) = 0;

  // Applies `update` to the first match; with `upsert`, creates a document
  // when none matches. The result is the matched count.
  virtual errors::Result<int64_t> UpdateOne(const context::Context& ctx, const Document& filter,
                                            const Document& update, bool upsert) = 0;

  // Inserts `doc`. `rendered` is the record as the log line shows it: a JSON
  // object keyed by the record's field names with ids as hex text.
  virtual errors::Error InsertOne(const context::Context& ctx, const Document& doc,
                                  const nlohmann::json& rendered) = 0;

  // Ordered insert: stops at the first rejected document; the ones before it
  // stay inserted. An empty list is the caller's business (it sends nothing).
  virtual errors::Error InsertMany(const context::Context& ctx, const std::vector<Document>& docs) = 0;

  // Sends `statements` as one ordered update command: the store applies them
  // in order and stops at the first that fails, keeping what the ones
  // before it wrote. A failure comes back as the store's error (a duplicate
  // key as IsDuplicateKey reads it), without the partial result. An empty
  // list sends nothing.
  virtual errors::Result<BulkUpdateResult> BulkUpdate(const context::Context& ctx,
                                                      const std::vector<UpdateStatement>& statements) = 0;

  // Sends one ordered delete command with one statement per filter, each
  // removing every document it matches; the number of documents deleted. An
  // empty list sends nothing.
  virtual errors::Result<int64_t> BulkDelete(const context::Context& ctx, const std::vector<Document>& filters) = 0;

  // The number of documents deleted (0 or 1).
  virtual errors::Result<int64_t> DeleteOne(const context::Context& ctx, const Document& filter) = 0;

  // The number of documents deleted.
  virtual errors::Result<int64_t> DeleteMany(const context::Context& ctx, const Document& filter) = 0;

  // Creates one index through the collection's index view; no log line.
  // `keys` is the ordered key document, `options` the index options
  // ("unique", "expireAfterSeconds", ...); the name is generated from the keys
  // (tenant_id_1_key_1).
  virtual errors::Error CreateIndex(const context::Context& ctx, const Document& keys,
                                    const Document& options) = 0;

  // A ping that only a primary may answer; no log line.
  virtual errors::Error Ping(const context::Context& ctx) = 0;

  // The primary's clock (Client::ReadClock): one "hello" the first time per
  // client, none afterwards; no log line.
  virtual errors::Result<ServerClock> ReadClock(const context::Context& ctx) = 0;
};

}  // namespace brimwell::mongo
