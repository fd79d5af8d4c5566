// The store handle: a verified collection model for one collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::mongo {

// The driver's "no documents" condition, message "mongo: no documents in result".
// Model::FindOne and FindOneAndUpdate return this very value.
extern const errors::Error ErrNotFound;
// "mongo: config is nil", "mongo: collection is required" (NewDocumentDB).
extern const errors::Error ErrConfigNil;
extern const errors::Error ErrCollectionRequired;
// "mongo: keys and sorts length mismatch" (PopulateMultiIndex).
extern const errors::Error ErrKeysSortsMismatch;

// What an index creation sends: the ordered key document and the options.
struct IndexModel {
  Document Keys;
  Document Options;
};

// One key per entry of `keys`, with the direction at the same position of
// `sorts` as a 32-bit integer, in the given order; the options are a copy of
// *indexOpt (or empty) with "unique" set to `unique` in every case. No name:
// the store layer derives it from the keys (tenant_id_1_key_1).
IndexModel yieldIndexModel(const std::vector<std::string>& keys, const std::vector<int32_t>& sorts, bool unique,
                           const Document* indexOpt);

// What a repository holds. Handles are never closed. The index operations
// run within the caller's context and at most 3 s, and fail with
// "mongo: create index: %w"; an index that exists with the same keys and
// options counts as created.
class DocumentDBUseCase {
 public:
  virtual ~DocumentDBUseCase() = default;
  // The handle's collection model.
  virtual Model& GetClient() = 0;
  // A single-key index on `key` (direction `sort`, 1 or -1).
  virtual errors::Error PopulateIndex(const context::Context& ctx, const std::string& key, int32_t sort,
                                      bool unique) = 0;
  // A compound index; ErrKeysSortsMismatch without a store request when the
  // lists differ in length.
  virtual errors::Error PopulateMultiIndex(const context::Context& ctx, const std::vector<std::string>& keys,
                                           const std::vector<int32_t>& sorts, bool unique) = 0;
  // A single-key index whose documents expire `ttl` seconds after the date in `key`.
  virtual errors::Error PopulateTTLIndex(const context::Context& ctx, const std::string& key, int32_t sort,
                                         bool unique, int32_t ttl) = 0;
};

// Opens a handle on `collection` of config->Database: builds the connection
// string, logs "[DocumentDB] connecting to %s db=%s coll=%s" with the password
// masked, obtains the collection model (one client per connection string for
// the whole process), checks that a primary answers a ping, and logs
// "[DocumentDB] connected". One limit, counted from the call, bounds the
// store's first contact: ConnectTimeoutMs (10 s by default), and
// CheckDeadline when that is set. A client created by this call connects,
// logs in and pings within it (and that ping counts as the check), so a slow
// TLS handshake and login get the whole limit, not the client's default.
// Errors: "mongo: config is nil", "mongo: collection is required",
// "mongo: host is required", "mongo: new model: %w", "mongo: ping primary: %w";
// the last two end in " - " and what to check when connectHint has something
// to say (a time-out, a refused login, a TLS failure, a replica set not
// found).
errors::Result<std::shared_ptr<DocumentDBUseCase>> NewDocumentDB(const Conf* config, std::string_view collection,
                                                                 std::vector<ClientOptionHook> opts = {});

// For repository constructors: the handle, or — when it cannot be opened —
// ExitWithStoreError.
std::shared_ptr<DocumentDBUseCase> MustOpenDocumentDB(const Conf* config, std::string_view collection);

// How a run ends when the store is unusable: the function set by
// SetBeforeStoreExit, `err`'s message as one line on standard error, then
// exit status 2 at once.
[[noreturn]] void ExitWithStoreError(const errors::Error& err);

// Sets the function ExitWithStoreError calls first, with the error that ends
// the run, to give back what the run holds in the store and record the end;
// it must return within about a second. Null removes it.
void SetBeforeStoreExit(void (*hook)(const errors::Error& err));

}  // namespace brimwell::mongo
