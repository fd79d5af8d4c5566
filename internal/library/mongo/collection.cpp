/*
 * Runs reads, writes and index creation on one MongoDB collection through a shared client.
 * Operations that need the collection hand a lambda to run(), which has Client::Run supply a
 * driver client and a deadline and opens a collection handle for that one call. Reads walk a
 * driver cursor, while inserts, updates and deletes share RunWriteCommand. The lambdas leave their
 * results in locals or out-parameters captured by reference, so these are read only after run()
 * has returned. Data operations then give their start time and error to logCall, which counts the
 * call and writes its log line.
 */
#include "internal/library/mongo/collection.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/library/format/format.hpp"
#include "internal/library/logger/caller.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/operation_tally.hpp"
#include "internal/library/mongo/render.hpp"
#include "internal/library/mongo/server_error.hpp"
#include "internal/library/mongo/write_command.hpp"

namespace brimwell::mongo {
namespace {

using Clock = context::Clock;
using Json = nlohmann::ordered_json;

// The comparison in logCall is strict and made only for calls that succeeded: 500 ms exactly is
// logged as normal, 501 ms as slow.
constexpr auto kSlowCall = std::chrono::milliseconds(500);

int64_t serverLimitMs(Clock::time_point deadline) { return ServerLimitMs(deadline); }

// No method changes the members after construction; what a call needs beyond them lives in its own
// locals and driver handles.
class collectionModel final : public Model {
 public:
  collectionModel(std::shared_ptr<Client> client, std::string database, std::string collection)
      : client_(std::move(client)), database_(std::move(database)), collection_(std::move(collection)) {}

  const std::string& Collection() const override { return collection_; }

  // Leaves *out untouched when nothing matches or the call fails.
  errors::Error FindOne(const context::Context& ctx, const Document& filter, Document* out) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      // With a limit of 1 and a single batch the server closes the cursor after its first reply,
      // so no cursor stays open there. The time limit is worked out inside the lambda because the
      // deadline is known only once Client::Run calls it.
      Document opts = Document::Adopt(BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true), "maxTimeMS",
                               BCON_INT64(serverLimitMs(deadline))));
      CursorHandle cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
      const bson_t* doc = nullptr;
      // The cursor owns doc and may reuse or free its memory, so the document has to be copied
      // before the cursor handle goes out of scope.
      if (mongoc_cursor_next(cursor.get(), &doc)) {
        *out = Document::Copy(doc);
        return errors::Error{};
      }
      // mongoc_cursor_next returns false both at the end of the results and on failure. The
      // cursor's error is therefore asked for first; without that, a broken connection would be
      // reported as ErrNotFound.
      errors::Error result = cursorError(cursor.get());
      return result ? result : ErrNotFound;
    });
    logCall("FindOne", start, err, std::vector<Json>{DocumentJSON(filter.get())});
    return err;
  }

  // Replaces the content of *out rather than adding to it. No match is a success with an empty
  // vector, unlike FindOne, which returns ErrNotFound.
  errors::Error Find(const context::Context& ctx, const Document& filter, const Document* sort,
                     std::vector<Document>* out) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      Document opts = Document::Adopt(BCON_NEW("maxTimeMS", BCON_INT64(serverLimitMs(deadline))));
      if (sort != nullptr) BSON_APPEND_DOCUMENT(opts.get(), "sort", sort->get());
      CursorHandle cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
      // Documents gather in a local vector so that a cursor failing halfway, say after 100 of 250
      // documents, leaves *out as it was.
      std::vector<Document> docs;
      const bson_t* doc = nullptr;
      while (mongoc_cursor_next(cursor.get(), &doc)) docs.push_back(Document::Copy(doc));
      errors::Error result = cursorError(cursor.get());
      if (!result) *out = std::move(docs);
      return result;
    });
    logCall("Find", start, err, std::vector<Json>{DocumentJSON(filter.get())});
    return err;
  }

  // Hands over documents one at a time instead of collecting them, so memory use does not grow
  // with the result. The callback runs inside run(), while the cursor is open, and may already
  // have seen some documents when an error is returned.
  errors::Error FindEach(const context::Context& ctx, const Document& filter, const Document* sort,
                         const Document* projection, int64_t limit,
                         const std::function<bool(const DocumentView& doc)>& each) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      Document opts = Document::Adopt(BCON_NEW("maxTimeMS", BCON_INT64(serverLimitMs(deadline))));
      if (sort != nullptr) BSON_APPEND_DOCUMENT(opts.get(), "sort", sort->get());
      if (projection != nullptr) BSON_APPEND_DOCUMENT(opts.get(), "projection", projection->get());
      // Zero or a negative limit sends no limit at all, so every match is delivered.
      if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
      CursorHandle cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
      const bson_t* doc = nullptr;
      // Each view points at memory the cursor owns and is good only until the next step of the
      // loop; a callback that keeps a document must copy it.
      while (mongoc_cursor_next(cursor.get(), &doc)) {
        // A callback that returns false ends the read early as a success, and the cursor handle
        // cleans up on return.
        if (!each(DocumentView(doc))) return errors::Error{};
      }
      return cursorError(cursor.get());
    });
    logCall("Find", start, err, std::vector<Json>{DocumentJSON(filter.get())});
    return err;
  }

  // Updates at most one document and returns its new state. The upsert flag is not set, so a
  // filter without a match creates nothing and gives ErrNotFound.
  errors::Error FindOneAndUpdate(const context::Context& ctx, const Document& filter, const Document& update,
                                 Document* out) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      FindAndModifyOptsHandle opts(mongoc_find_and_modify_opts_new());
      mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
      // Without this flag the server sends the document as it was before the update.
      mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);
      mongoc_find_and_modify_opts_set_max_time_ms(opts.get(), static_cast<uint32_t>(serverLimitMs(deadline)));
      StackDocument reply;
      bson_error_t error;
      if (!mongoc_collection_find_and_modify_with_opts(coll, filter.get(), opts.get(), reply.get(), &error)) {
        return FromDriver(error, reply.get());
      }
      bson_iter_t it;
      // When nothing matched, the command still succeeds but its "value" is null rather than a
      // document, which is why the type is checked as well as the presence.
      if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return ErrNotFound;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      // data points into reply, which ends with this lambda; bson_new_from_data copies the bytes,
      // so *out can outlive it.
      bson_iter_document(&it, &len, &data);
      *out = Document::Adopt(bson_new_from_data(data, len));
      return errors::Error{};
    });
    logCall("FindOneAndUpdate", start, err, std::vector<Json>{DocumentJSON(filter.get()), DocumentJSON(update.get())});
    return err;
  }

  // Returns how many existing documents matched, so an upsert that inserted a new one returns 0.
  errors::Result<int64_t> UpdateOne(const context::Context& ctx, const Document& filter, const Document& update,
                                    bool upsert) override {
    auto start = Clock::now();
    int64_t matched = 0;
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      // The statement has no "multi" field, and the server then changes one document at most.
      StackDocument statement;
      BSON_APPEND_DOCUMENT(statement.get(), "q", filter.get());
      BSON_APPEND_DOCUMENT(statement.get(), "u", update.get());
      BSON_APPEND_BOOL(statement.get(), "upsert", upsert);
      const bson_t* statements[] = {statement.get()};
      auto counts = RunWriteCommand(coll, "update", "updates", statements, 1, deadline);
      if (!counts.ok()) return counts.error();
      // The server's n includes an upserted document. A plain match has n 1 and upserted 0, giving
      // 1; an insert through upsert has n 1 and upserted 1, giving 0.
      matched = counts->n - counts->upserted;
      return errors::Error{};
    });
    logCall("UpdateOne", start, err, std::vector<Json>{DocumentJSON(filter.get()), DocumentJSON(update.get())});
    if (err) return err;
    return matched;
  }

  // Only doc is sent to the server; rendered serves the log line alone, and nothing here compares
  // the two.
  errors::Error InsertOne(const context::Context& ctx, const Document& doc, const nlohmann::json& rendered) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      const bson_t* documents[] = {doc.get()};
      return RunWriteCommand(coll, "insert", "documents", documents, 1, deadline).error();
    });
    logCall("InsertOne", start, err, std::vector<Json>{Json(rendered)});
    return err;
  }

  errors::Error InsertMany(const context::Context& ctx, const std::vector<Document>& docs) override {
    auto start = Clock::now();
    errors::Error err = run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      // The server refuses an insert command without documents, so an empty list succeeds here
      // without sending one. The check sits inside the lambda, so such a call still passes through
      // Client::Run and is logged.
      if (docs.empty()) return errors::Error{};
      // The array holds pointers only, and the documents stay owned by docs. bson_malloc aborts
      // the process when memory runs out, so its result needs no null check.
      BsonMemory itemsMemory(bson_malloc(sizeof(bson_t*) * docs.size()));
      auto** items = static_cast<const bson_t**>(itemsMemory.get());
      for (size_t i = 0; i < docs.size(); ++i) items[i] = docs[i].get();
      return RunWriteCommand(coll, "insert", "documents", items, docs.size(), deadline).error();
    });
    // The inserted documents are kept out of the line, which could otherwise grow with the batch.
    logCall("InsertMany", start, err, std::nullopt);
    return err;
  }

  errors::Result<BulkUpdateResult> BulkUpdate(const context::Context& ctx,
                                              const std::vector<UpdateStatement>& statements) override {
    // An empty list returns zero counts before the clock starts, so nothing is sent, counted or
    // logged.
    if (statements.empty()) return BulkUpdateResult{};
    auto start = Clock::now();
    BulkUpdateResult result;
    // Owns the statements until runStatements returns, because the command is built from pointers
    // into them.
    std::vector<Document> sent;
    sent.reserve(statements.size());
    for (const UpdateStatement& s : statements) {
      Document statement;
      BSON_APPEND_DOCUMENT(statement.get(), "q", s.Filter.get());
      BSON_APPEND_DOCUMENT(statement.get(), "u", s.Update.get());
      BSON_APPEND_BOOL(statement.get(), "upsert", s.Upsert);
      sent.push_back(std::move(statement));
    }
    errors::Error err = runStatements(ctx, "update", "updates", sent, [&](const WriteCounts& counts) {
      // Three statements of which two match one document each and the third upserts a new one give
      // n 3 and upserted 1, so Matched is 2.
      result.Matched = counts.n - counts.upserted;
      result.Upserted = counts.created;
    });
    std::vector<Json> docs;
    docs.reserve(statements.size());
    for (const UpdateStatement& s : statements) {
      docs.push_back(Json{{"q", DocumentJSON(s.Filter.get())}, {"u", DocumentJSON(s.Update.get())}, {"upsert", s.Upsert}});
    }
    logCall("BulkUpdate", start, err, std::move(docs));
    if (err) return err;
    return result;
  }

  errors::Result<int64_t> BulkDelete(const context::Context& ctx, const std::vector<Document>& filters) override {
    if (filters.empty()) return int64_t{0};
    auto start = Clock::now();
    int64_t deleted = 0;
    std::vector<Document> sent;
    sent.reserve(filters.size());
    for (const Document& filter : filters) {
      Document statement;
      BSON_APPEND_DOCUMENT(statement.get(), "q", filter.get());
      // A limit of 0 removes all documents a filter matches, so an empty filter among the list
      // empties the collection.
      BSON_APPEND_INT32(statement.get(), "limit", 0);
      sent.push_back(std::move(statement));
    }
    // The server counts over the whole command: two filters that remove 3 and 4 documents give 7.
    errors::Error err = runStatements(ctx, "delete", "deletes", sent, [&](const WriteCounts& counts) { deleted = counts.n; });
    std::vector<Json> docs;
    docs.reserve(filters.size());
    for (const Document& filter : filters) docs.push_back(Json{{"q", DocumentJSON(filter.get())}, {"limit", 0}});
    logCall("BulkDelete", start, err, std::move(docs));
    if (err) return err;
    return deleted;
  }

  errors::Result<int64_t> DeleteOne(const context::Context& ctx, const Document& filter) override {
    auto start = Clock::now();
    int64_t deleted = 0;
    errors::Error err = runDelete(ctx, filter, 1, &deleted);
    logCall("DeleteOne", start, err, std::vector<Json>{DocumentJSON(filter.get())});
    if (err) return err;
    return deleted;
  }

  errors::Result<int64_t> DeleteMany(const context::Context& ctx, const Document& filter) override {
    auto start = Clock::now();
    int64_t deleted = 0;
    errors::Error err = runDelete(ctx, filter, 0, &deleted);
    logCall("DeleteMany", start, err, std::nullopt);
    if (err) return err;
    return deleted;
  }

  // Takes the key pattern and the index options as separate documents and merges them into one
  // index specification. Neither logCall nor the deadline is used here.
  errors::Error CreateIndex(const context::Context& ctx, const Document& keys, const Document& options) override {
    return run(ctx, [&](mongoc_collection_t* coll, Clock::time_point) {
      // createIndexes requires a name, so the driver derives one from the keys: {a: 1, b: -1}
      // becomes "a_1_b_-1".
      BsonText name(mongoc_collection_keys_to_index_string(keys.get()));
      StackDocument index;
      BSON_APPEND_DOCUMENT(index.get(), "key", keys.get());
      BSON_APPEND_UTF8(index.get(), "name", name.get());
      // bson_concat appends fields without looking for duplicates, so options must not carry "key"
      // or "name" again.
      bson_concat(index.get(), options.get());
      StackDocument command;
      BSON_APPEND_UTF8(command.get(), "createIndexes", collection_.c_str());
      bson_t indexes;
      // Until the array is ended, indexes writes into command's own buffer, so nothing else may be
      // appended to command in between.
      BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
      BSON_APPEND_DOCUMENT(&indexes, "0", index.get());
      bson_append_array_end(command.get(), &indexes);
      StackDocument reply;
      bson_error_t error;
      bool ok = mongoc_collection_write_command_with_opts(coll, command.get(), nullptr, reply.get(), &error);
      return ok ? errors::Error{} : FromDriver(error, reply.get());
    });
  }

  errors::Error Ping(const context::Context& ctx) override { return client_->Ping(ctx); }

  errors::Result<ServerClock> ReadClock(const context::Context& ctx) override { return client_->ReadClock(ctx); }

 private:
  // The collection handle belongs to the client passed in and must be destroyed before that client
  // is, so it lives only within this lambda.
  template <typename Call>
  errors::Error run(const context::Context& ctx, Call call) {
    return client_->Run(ctx, [&](mongoc_client_t* client, Clock::time_point deadline) {
      CollectionHandle coll(mongoc_client_get_collection(client, database_.c_str(), collection_.c_str()));
      return call(coll.get(), deadline);
    });
  }

  // Sends `statements` as one write command (write_command.hpp) and hands
  // what the server counted to `read`.
  template <typename Read>
  errors::Error runStatements(const context::Context& ctx, const char* verb, const char* listKey,
                              const std::vector<Document>& statements, Read read) {
    return run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      // Both callers return early on an empty list, so there is at least one statement here.
      BsonMemory itemsMemory(bson_malloc(sizeof(bson_t*) * statements.size()));
      auto** items = static_cast<const bson_t**>(itemsMemory.get());
      for (size_t i = 0; i < statements.size(); ++i) items[i] = statements[i].get();
      auto counts = RunWriteCommand(coll, verb, listKey, items, statements.size(), deadline);
      if (!counts.ok()) return counts.error();
      // Reached only on success, so after a failure the callers' counts keep their initial zeros.
      read(*counts);
      return errors::Error{};
    });
  }

  // Deletes what matches `filter`: at most one document when `limit` is 1,
  // all when it is 0; the number removed into *deleted.
  errors::Error runDelete(const context::Context& ctx, const Document& filter, int32_t limit, int64_t* deleted) {
    return run(ctx, [&](mongoc_collection_t* coll, Clock::time_point deadline) {
      StackDocument statement;
      BSON_APPEND_DOCUMENT(statement.get(), "q", filter.get());
      BSON_APPEND_INT32(statement.get(), "limit", limit);
      const bson_t* statements[] = {statement.get()};
      auto counts = RunWriteCommand(coll, "delete", "deletes", statements, 1, deadline);
      if (!counts.ok()) return counts.error();
      *deleted = counts->n;
      return errors::Error{};
    });
  }

  // Must be called while the cursor is alive, since reply points into it and FromDriver reads it.
  static errors::Error cursorError(mongoc_cursor_t* cursor) {
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor, &error, &reply)) return FromDriver(error, reply);
    return {};
  }

  // One log line for a finished data operation; `docs` is nullopt for the
  // operations whose line carries no documents.
  void logCall(std::string_view op, Clock::time_point start, const errors::Error& err,
               std::optional<std::vector<Json>> docs,
               logger::Caller where = logger::Caller::Here()) const {
    // Taken before the array is rendered, so that work is not part of the duration, while
    // converting the documents in the caller is.
    const auto end = Clock::now();
    // Counts failed calls as well as successful ones.
    CountOperation(start, end);
    auto took = end - start;
    std::optional<std::string> rendered = docs ? JSONArray(*docs) : std::nullopt;
    logger::Level level = logger::Level::kInfo;
    std::string line;
    // Failure outranks slowness: a call that fails after 800 ms is logged as an error, not as
    // slow.
    if (err) {
      level = logger::Level::kError;
      line = format::Sprintf("mongo(%s) - %s - fail(%s)", collection_, op, err.Message());
    } else if (took > kSlowCall) {
      level = logger::Level::kSlow;
      line = format::Sprintf("[MONGO] mongo(%s) - slowcall - %s - ok", collection_, op);
    } else {
      line = format::Sprintf("mongo(%s) - %s - ok", collection_, op);
    }
    if (rendered) line.append(" - ").append(*rendered);
    logger::Write(level, line, logger::Millis(took), where);
  }

  std::shared_ptr<Client> client_;
  std::string database_;
  std::string collection_;
};

}  // namespace

// Contacts no server, so a store that cannot be reached first shows when an operation runs.
std::shared_ptr<Model> NewCollectionModel(std::shared_ptr<Client> client, std::string database,
                                          std::string collection) {
  return std::make_shared<collectionModel>(std::move(client), std::move(database), std::move(collection));
}

}  // namespace brimwell::mongo
