/*
 * Opens a checked handle on one MongoDB collection, creates indexes through it, and ends the
 * process when a store error is fatal. NewDocumentDB turns the configuration into a connection
 * string, obtains a client for it, makes sure it has answered, and wraps it in a collection model.
 * The index methods all meet in createIndex, which builds the specification with yieldIndexModel.
 * MustOpenDocumentDB hands a failure to ExitWithStoreError, which first runs the hook that
 * SetBeforeStoreExit stored, if there is one.
 */
#include "internal/library/mongo/doc-db.hpp"

#include <atomic>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/client.hpp"
#include "internal/library/mongo/collection.hpp"
#include "internal/library/mongo/connect_hint.hpp"
#include "internal/library/mongo/uri.hpp"

namespace brimwell::mongo {

// Also returned by the collection model's FindOne and FindOneAndUpdate when nothing matches.
const errors::Error ErrNotFound = errors::New("mongo: no documents in result");
const errors::Error ErrConfigNil = errors::New("mongo: config is nil");
const errors::Error ErrCollectionRequired = errors::New("mongo: collection is required");
const errors::Error ErrKeysSortsMismatch = errors::New("mongo: keys and sorts length mismatch");

namespace {

constexpr auto kIndexTimeout = std::chrono::seconds(3);

class DocumentDB final : public DocumentDBUseCase {
 public:
  explicit DocumentDB(std::shared_ptr<Model> mon) : Mon(std::move(mon)) {}

  // The reference is good only as long as something still holds the model, which this handle does.
  Model& GetClient() override { return *Mon; }

  errors::Error PopulateIndex(const context::Context& ctx, const std::string& key, int32_t sort,
                              bool unique) override {
    return createIndex(ctx, {key}, {sort}, unique, nullptr);
  }

  errors::Error PopulateMultiIndex(const context::Context& ctx, const std::vector<std::string>& keys,
                                   const std::vector<int32_t>& sorts, bool unique) override {
    // yieldIndexModel stops at the shorter list, so without this check keys {a, b} with sorts {1}
    // would quietly build an index on a alone.
    if (keys.size() != sorts.size()) return ErrKeysSortsMismatch;
    return createIndex(ctx, keys, sorts, unique, nullptr);
  }

  errors::Error PopulateTTLIndex(const context::Context& ctx, const std::string& key, int32_t sort, bool unique,
                                 int32_t ttl) override {
    Document options;
    // The server removes a document once the date in the indexed field is older than this many
    // seconds: 3600 means about an hour.
    BSON_APPEND_INT32(options.get(), "expireAfterSeconds", ttl);
    return createIndex(ctx, {key}, {sort}, unique, &options);
  }

  std::shared_ptr<Model> Mon;

 private:
  errors::Error createIndex(const context::Context& ctx, const std::vector<std::string>& keys,
                            const std::vector<int32_t>& sorts, bool unique, const Document* indexOpt) {
    IndexModel model = yieldIndexModel(keys, sorts, unique, indexOpt);
    auto [limited, cancel] = context::WithTimeout(ctx, kIndexTimeout);
    errors::Error err = Mon->CreateIndex(limited, model.Keys, model.Options);
    cancel();
    // Wrapping with %w keeps the cause reachable for errors::Is and errors::As.
    if (err) return format::Errorf("mongo: create index: %w", err);
    return {};
  }
};

}  // namespace

IndexModel yieldIndexModel(const std::vector<std::string>& keys, const std::vector<int32_t>& sorts, bool unique,
                           const Document* indexOpt) {
  IndexModel model;
  // Fields are appended in the caller's order, which matters: an index on a then b differs from
  // one on b then a.
  for (size_t i = 0; i < keys.size() && i < sorts.size(); ++i) {
    bson_append_int32(model.Keys.get(), keys[i].data(), static_cast<int>(keys[i].size()), sorts[i]);
  }
  if (indexOpt != nullptr) {
    // Any "unique" in the extra options is dropped so that the argument decides and the field
    // appears once. The noinit form appends to the document Options already holds, and nullptr
    // ends the list of excluded names.
    bson_copy_to_excluding_noinit(indexOpt->get(), model.Options.get(), "unique", nullptr);
  }
  BSON_APPEND_BOOL(model.Options.get(), "unique", unique);
  return model;
}

errors::Result<std::shared_ptr<DocumentDBUseCase>> NewDocumentDB(const Conf* config, std::string_view collection,
                                                                 std::vector<ClientOptionHook> opts) {
  // Must come first, since everything below dereferences config.
  if (config == nullptr) return ErrConfigNil;
  if (collection.empty()) return ErrCollectionRequired;
  errors::Result<std::string> uri = buildConnectionURI(*config);
  if (!uri.ok()) return uri.error();
  opts.push_back(InitMongoOptions(*config));

  // The connection string can hold a password, so only its redacted form is logged.
  logger::Info(format::Sprintf("[DocumentDB] connecting to %s db=%s coll=%s", redactConnectionURI(*uri),
                               config->Database, collection));
  // One limit, counted from here, for the first contact: the client's first
  // connection, login and ping when this call creates the client, else the
  // ping of the connectivity check.
  auto [check, cancel] = context::WithTimeout(context::Context::Background(),
                                              std::chrono::duration_cast<context::Clock::duration>(
                                                  ConnectCheckLimit(config->ConnectTimeoutMs)));
  // Both branches give a context derived from check, so the overall limit applies with or without
  // a CheckDeadline.
  auto [bounded, cancelBounded] = config->CheckDeadline ? context::WithDeadline(check, *config->CheckDeadline)
                                                        : context::WithCancel(check);
  bool created = false;
  errors::Result<std::shared_ptr<Client>> client = Client::ForURI(bounded, *uri, opts, &created);
  // A client created by this very call has just had a primary answer its
  // first ping, which serves as this handle's check.
  errors::Error pinged = client.ok() && !created ? (*client)->Ping(bounded) : errors::Error{};
  // Both contexts are released before the results are examined, so the error returns below need no
  // clean-up of their own.
  cancelBounded();
  cancel();
  if (!client.ok()) return wrapWithHint("mongo: new model: ", *uri, client.error());
  if (pinged) return wrapWithHint("mongo: ping primary: ", *uri, pinged);
  std::shared_ptr<Model> model = NewCollectionModel(*client, config->Database, std::string(collection));

  logger::Info("[DocumentDB] connected");
  return std::shared_ptr<DocumentDBUseCase>(std::make_shared<DocumentDB>(std::move(model)));
}

std::shared_ptr<DocumentDBUseCase> MustOpenDocumentDB(const Conf* config, std::string_view collection) {
  errors::Result<std::shared_ptr<DocumentDBUseCase>> db = NewDocumentDB(config, collection);
  if (db.ok()) return *db;
  ExitWithStoreError(db.error());
}

namespace {
// Atomic because the hook may be set on one thread while another is on its way out; null means no
// hook.
std::atomic<void (*)(const errors::Error&)> beforeStoreExit{nullptr};
}  // namespace

void SetBeforeStoreExit(void (*hook)(const errors::Error& err)) { beforeStoreExit.store(hook); }

// Does not return. The hook runs before the message is written, so whatever it prints comes ahead
// of the error.
void ExitWithStoreError(const errors::Error& err) {
  // What this thread writes from here on are the process's last lines.
  logger::KeepOutputForThisThread();
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (auto hook = beforeStoreExit.load()) hook(err);
  logger::WriteLocked(2, err.Message() + "\n");
  // _exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(nullptr);
  // Skips atexit handlers and static destructors, which could otherwise pull shared state from
  // under threads that are still running.
  _exit(2);
}

}  // namespace brimwell::mongo
