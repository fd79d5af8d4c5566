#include "internal/library/mongo/client.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/library/format/format.hpp"
#include "internal/library/mongo/clamped_stream.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/driver.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/server_error.hpp"
#include "internal/library/mongo/uri_parts.hpp"

// The driver keeps statistics counters in a shared-memory segment named
// "/mongoc-<pid>", created when the library loads and removed only by a clean
// driver shutdown, which a process that ends by exit status or by a signal
// never makes: every run would leave a file in /dev/shm, and a later process
// that got the same pid would find the name taken and warn on standard error.
// The name is removed as soon as this program starts (shared libraries are
// initialised before it); the mapping itself stays valid, so the driver
// keeps counting; only outside diagnostics tools cannot find the segment.
namespace {
const bool driverCountersUnnamed = [] {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(getpid()));
  shm_unlink(name);
  return true;
}();
}  // namespace

namespace brimwell::mongo {

const errors::Error ErrNoServerTime = errors::New("mongo: the server's hello reply has no localTime");
const errors::Error ErrStoreUnanswered = errors::New("mongo: the store has not answered");

namespace {

using Clock = context::Clock;

// The longest single wait for a usable server; the wait is repeated until
// the call's deadline, so this bounds how far a call can overrun it.
constexpr int32_t kSelectionSliceMs = 250;

// ---- driver clients checked out of the pool ----

class Lease {
 public:
  explicit Lease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {
    mongoc_client_set_stream_initiator(client_, ClampedStreamInitiator, client_);
  }
  ~Lease() { mongoc_client_pool_push(pool_, client_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// True when `err` is the driver giving up, not an answer of a server.
bool isLocalFailure(const errors::Error& err) {
  const StoreError* detail = errors::As<StoreError>(err);
  return detail != nullptr && !detail->Command && !detail->WriteConcern && detail->WriteErrors.empty();
}

// `err`, a call given up after the caller's context ended, as an error
// that wraps the context's `ended` and still carries the driver's facts, so
// that a caller can tell both what the driver was doing and why it stopped.
errors::Error endedBy(const errors::Error& err, const errors::Error& ended) {
  std::string message = format::Sprintf("%s: %s", err.Message(), ended.Message());
  const StoreError* detail = errors::As<StoreError>(err);
  if (detail == nullptr) return errors::Wrap(std::move(message), ended);
  return errors::WrapWithDetail(std::move(message), ended, std::make_shared<StoreError>(*detail));
}

int32_t toInt32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

void applyOptions(mongoc_uri_t* uri, const ClientOptions& options) {
  if (options.MaxPoolSize) mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, toInt32(*options.MaxPoolSize));
  if (options.MinPoolSize) mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MINPOOLSIZE, toInt32(*options.MinPoolSize));
  if (options.MaxConnIdleTime) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options.MaxConnIdleTime).count();
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
  }
  if (!options.Compressors.empty()) mongoc_uri_set_compressors(uri, joined(options.Compressors).c_str());
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kSelectionSliceMs);
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Client>> clients;
};

// Never destroyed: clients live until the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Pools torn down off their owner's thread. A process that ends by returning
// from main or calling exit (the tests; the command ends with _exit after a
// failed client) waits for them here: built on first use, after the driver
// has started the TLS library, this is destroyed before the TLS library's own
// exit-time cleanup, which would otherwise run under a pool still closing.
class PoolTeardowns {
 public:
  void Start(ClientPoolHandle pool) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([pool = std::move(pool)]() mutable { pool.reset(); });
  }
  ~PoolTeardowns() {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

PoolTeardowns& poolTeardowns() {
  static PoolTeardowns teardowns;
  return teardowns;
}

}  // namespace

// Only a client whose creation failed is ever destroyed. Its pool's monitor
// may sit in a connect or hello to a silent server for the driver's connect
// timeout (10 s), and destroying the pool waits for it, so that wait happens
// off the caller's thread.
Client::~Client() { poolTeardowns().Start(std::move(pool_)); }

// A server that takes writes: a primary, a standalone or a router. The
// driver forgets a server whose connection failed, so a store that went
// away is waited for here; the wait counts from the first call that found
// no server, so that the calls after it do not each wait again.
errors::Error Client::selectServer(mongoc_client_t* client, Clock::time_point deadline) {
  const auto limit = std::chrono::duration_cast<Clock::duration>(options_.AnswerLimit);
  const int64_t start = Clock::now().time_since_epoch().count();
  for (;;) {
    bson_error_t error;
    if (ServerDescriptionHandle(mongoc_client_select_server(client, true, nullptr, &error))) {
      unansweredSince_.store(0);
      return {};
    }
    const Clock::time_point now = Clock::now();
    int64_t since = 0;
    if (unansweredSince_.compare_exchange_strong(since, start)) since = start;
    const Clock::time_point giveUp = Clock::time_point(Clock::duration(since)) + limit;
    if (now >= deadline) return FromDriver(error, nullptr);
    if (now >= giveUp) {
      errors::Error driver = FromDriver(error, nullptr);
      return errors::WrapWithDetail(format::Sprintf("%s for %v: %s", ErrStoreUnanswered.Message(),
                                                    std::chrono::nanoseconds(options_.AnswerLimit), driver.Message()),
                                    ErrStoreUnanswered,
                                    std::make_shared<StoreError>(*errors::As<StoreError>(driver)));
    }
  }
}

errors::Result<std::shared_ptr<Client>> Client::ForURI(const context::Context& ctx, const std::string& uri,
                                                       const std::vector<ClientOptionHook>& hooks, bool* created) {
  if (created != nullptr) *created = false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.clients.find(uri); it != r.clients.end()) return it->second;
  errors::Result<std::shared_ptr<Client>> made = create(ctx, uri, hooks);
  if (made.ok()) {
    r.clients.emplace(uri, *made);
    if (created != nullptr) *created = true;
  }
  return made;
}

errors::Result<std::shared_ptr<Client>> Client::create(const context::Context& ctx, const std::string& uriText,
                                                       const std::vector<ClientOptionHook>& hooks) {
  initDriver();
  ClientOptions options;
  for (const ClientOptionHook& hook : hooks) {
    if (hook) hook(options);
  }
  text::Masker masker(connectionSecrets(uriText), kShortestConnectionSecret);
  bson_error_t error;
  UriHandle uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) return masker.MaskError(FromDriver(error, nullptr));
  applyOptions(uri.get(), options);
  ClientPoolHandle pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) return masker.MaskError(FromDriver(error, nullptr));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  std::shared_ptr<Client> client(new Client(std::move(pool), std::move(options), std::move(masker)));
  if (errors::Error err = client->Ping(ctx)) return err;
  return client;
}

context::Clock::time_point Client::DeadlineFor(const context::Context& ctx) const {
  if (std::optional<Clock::time_point> d = ctx.Deadline()) return *d;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.Timeout);
}

errors::Error Client::Run(const context::Context& ctx,
                          const std::function<errors::Error(mongoc_client_t*, Clock::time_point)>& call) {
  if (errors::Error err = ctx.Err()) return err;
  Clock::time_point deadline = DeadlineFor(ctx);
  DeadlineScope scope(deadline);
  Lease lease(pool_.get());
  errors::Error err = selectServer(lease.get(), deadline);
  if (!err) err = call(lease.get(), deadline);
  if (err && isLocalFailure(err)) {
    if (errors::Error ended = ctx.Err()) err = endedBy(err, ended);
  }
  return masker_.MaskError(err);
}

errors::Result<ServerClock> Client::ReadClock(const context::Context& ctx) {
  {
    std::lock_guard<std::mutex> hold(clockMu_);
    if (clock_) return *clock_;
  }
  ServerClock read;
  errors::Error err = Run(ctx, [&read](mongoc_client_t* client, Clock::time_point) -> errors::Error {
    Document command = Document::Adopt(BCON_NEW("hello", BCON_INT32(1)));
    ReadPrefsHandle primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    bson_error_t error;
    StackDocument reply;
    const Clock::time_point sent = Clock::now();
    bool ok = mongoc_client_command_simple(client, "admin", command.get(), primary.get(), reply.get(), &error);
    const Clock::time_point answered = Clock::now();
    if (!ok) return FromDriver(error, reply.get());
    bson_iter_t it;
    if (!bson_iter_init_find(&it, reply.get(), "localTime") || !BSON_ITER_HOLDS_DATE_TIME(&it)) return ErrNoServerTime;
    read.readTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
    read.readAt = sent + (answered - sent) / 2;
    read.uncertainty = (answered - sent) / 2 + std::chrono::milliseconds(1);
    return errors::Error{};
  });
  if (err) return err;
  std::lock_guard<std::mutex> hold(clockMu_);
  if (!clock_) clock_ = read;
  return *clock_;
}

errors::Error Client::Ping(const context::Context& ctx) {
  return Run(ctx, [](mongoc_client_t* client, Clock::time_point) -> errors::Error {
    Document command = Document::Adopt(BCON_NEW("ping", BCON_INT32(1)));
    ReadPrefsHandle primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    bson_error_t error;
    StackDocument reply;
    bool ok = mongoc_client_command_simple(client, "admin", command.get(), primary.get(), reply.get(), &error);
    return ok ? errors::Error{} : FromDriver(error, reply.get());
  });
}

}  // namespace brimwell::mongo
