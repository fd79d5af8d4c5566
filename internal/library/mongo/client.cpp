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
#include "internal/library/mongo/default_stream.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/server-error.hpp"

// The driver keeps statistics counters in a shared-memory segment named
// "/mongoc-<pid>", created when the library loads and removed only by a clean
// driver shutdown, which a process that ends by exit status or by a signal
// never makes: every run would leave a file in /dev/shm, and a later process
// that got the same pid would find the name taken and warn on standard error.
// The name is removed as soon as this program starts (shared libraries are
// initialised before it); the mapping itself stays valid, so the driver
// counts on as before, only outside diagnostics tools no longer find it.
namespace {
const bool driverCountersUnnamed = [] {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(getpid()));
  shm_unlink(name);
  return true;
}();
}  // namespace

namespace brimwell::mongo {
namespace {

using Clock = context::Clock;

// The longest single wait for a usable server; the wait is repeated until
// the call's deadline, so this bounds how far a call can overrun it.
constexpr int32_t kSelectionSliceMs = 250;

// ---- the calling thread's deadline ----

thread_local std::optional<Clock::time_point> tCallDeadline;

class DeadlineScope {
 public:
  explicit DeadlineScope(Clock::time_point deadline) : saved_(tCallDeadline) { tCallDeadline = deadline; }
  ~DeadlineScope() { tCallDeadline = saved_; }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<Clock::time_point> saved_;
};

// A socket wait may end up to a millisecond early; waits run this much past
// the deadline so that a call cut short by it sees the deadline as passed.
constexpr int64_t kWaitMarginMs = 2;

// Milliseconds left before the thread's deadline (plus the margin), at least
// 1; nullopt when the thread has none (the pool's monitoring threads).
std::optional<int32_t> msLeft() {
  if (!tCallDeadline) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*tCallDeadline - Clock::now()).count() + kWaitMarginMs;
  return static_cast<int32_t>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

// A driver timeout (negative: none, 0: do not wait) limited by the deadline.
int32_t clampTimeout(int32_t timeoutMs) {
  std::optional<int32_t> left = msLeft();
  if (!left || timeoutMs == 0) return timeoutMs;
  if (timeoutMs < 0) return *left;
  return std::min(timeoutMs, *left);
}

// ---- a stream that clamps every wait to the thread's deadline ----

constexpr int kClampedStreamType = 0x62;

struct ClampedStream {
  mongoc_stream_t vtable;  // first member: the driver sees a mongoc_stream_t
  mongoc_stream_t* base;
};

mongoc_stream_t* baseOf(mongoc_stream_t* s) { return reinterpret_cast<ClampedStream*>(s)->base; }

void clampedDestroy(mongoc_stream_t* s) {
  mongoc_stream_destroy(baseOf(s));
  bson_free(s);
}
void clampedFailed(mongoc_stream_t* s) {
  mongoc_stream_failed(baseOf(s));
  bson_free(s);
}
int clampedClose(mongoc_stream_t* s) { return mongoc_stream_close(baseOf(s)); }
int clampedFlush(mongoc_stream_t* s) { return mongoc_stream_flush(baseOf(s)); }
ssize_t clampedWritev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  return mongoc_stream_writev(baseOf(s), iov, iovcnt, clampTimeout(timeoutMs));
}
ssize_t clampedReadv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes, int32_t timeoutMs) {
  return mongoc_stream_readv(baseOf(s), iov, iovcnt, minBytes, clampTimeout(timeoutMs));
}
int clampedSetsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(baseOf(s), level, name, value, len);
}
mongoc_stream_t* clampedBase(mongoc_stream_t* s) { return baseOf(s); }
bool clampedCheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(baseOf(s)); }
bool clampedTimedOut(mongoc_stream_t* s) { return mongoc_stream_timed_out(baseOf(s)); }
bool clampedShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(baseOf(s)); }

// Polls the wrapped streams, with the wait clamped like any other.
ssize_t clampedPoll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeoutMs) {
  std::vector<mongoc_stream_poll_t> bases(nstreams);
  for (size_t i = 0; i < nstreams; ++i) bases[i] = {baseOf(streams[i].stream), streams[i].events, 0};
  ssize_t ready = mongoc_stream_poll(bases.data(), nstreams, clampTimeout(timeoutMs));
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = bases[i].revents;
  return ready;
}

mongoc_stream_t* wrapClamped(mongoc_stream_t* base) {
  auto* s = static_cast<ClampedStream*>(bson_malloc0(sizeof(ClampedStream)));
  s->vtable.type = kClampedStreamType;
  s->vtable.destroy = clampedDestroy;
  s->vtable.failed = clampedFailed;
  s->vtable.close = clampedClose;
  s->vtable.flush = clampedFlush;
  s->vtable.writev = clampedWritev;
  s->vtable.readv = clampedReadv;
  s->vtable.setsockopt = clampedSetsockopt;
  s->vtable.get_base_stream = clampedBase;
  s->vtable.check_closed = clampedCheckClosed;
  s->vtable.poll = clampedPoll;
  s->vtable.timed_out = clampedTimedOut;
  s->vtable.should_retry = clampedShouldRetry;
  s->base = base;
  return &s->vtable;
}

// Opens a connection as the driver would, with its connect (and TLS
// handshake) limited by the thread's deadline, and wraps it.
mongoc_stream_t* clampedInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* userData,
                                  bson_error_t* error) {
  auto* client = static_cast<mongoc_client_t*>(userData);
  mongoc_stream_t* base = nullptr;
  if (std::optional<int32_t> left = msLeft()) {
    UriHandle limited(mongoc_uri_copy(uri));
    int32_t connectMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    mongoc_uri_set_option_as_int32(limited.get(), MONGOC_URI_CONNECTTIMEOUTMS, std::min(connectMs, *left));
    base = OpenDefaultStream(limited.get(), host, client, error);
  } else {
    base = OpenDefaultStream(uri, host, client, error);
  }
  return base == nullptr ? nullptr : wrapClamped(base);
}

// ---- driver clients checked out of the pool ----

class Lease {
 public:
  explicit Lease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {
    mongoc_client_set_stream_initiator(client_, clampedInitiator, client_);
  }
  ~Lease() { mongoc_client_pool_push(pool_, client_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// Waits for a server that takes writes (a primary, a standalone or a router).
errors::Error selectServer(mongoc_client_t* client, Clock::time_point deadline) {
  for (;;) {
    bson_error_t error;
    if (ServerDescriptionHandle(mongoc_client_select_server(client, true, nullptr, &error))) return {};
    if (Clock::now() >= deadline) return FromDriver(error, nullptr);
  }
}

// True when `err` is the driver giving up, not an answer of a server.
bool isLocalFailure(const errors::Error& err) {
  const StoreError* detail = errors::As<StoreError>(err);
  return detail != nullptr && !detail->Command && !detail->WriteConcern && detail->WriteErrors.empty();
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

// The driver's own diagnostics (debug notes, warnings such as an unsupported
// endSessions at shutdown) would land on standard error between the tool's
// lines; the store layer reports failures through its error values instead.
void dropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(dropDriverLog, nullptr);
  });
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

errors::Result<std::shared_ptr<Client>> Client::ForURI(const std::string& uri,
                                                       const std::vector<ClientOptionHook>& hooks, bool* created) {
  if (created != nullptr) *created = false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.clients.find(uri); it != r.clients.end()) return it->second;
  errors::Result<std::shared_ptr<Client>> made = create(uri, hooks);
  if (made.ok()) {
    r.clients.emplace(uri, *made);
    if (created != nullptr) *created = true;
  }
  return made;
}

errors::Result<std::shared_ptr<Client>> Client::create(const std::string& uriText,
                                                       const std::vector<ClientOptionHook>& hooks) {
  initDriver();
  ClientOptions options;
  for (const ClientOptionHook& hook : hooks) {
    if (hook) hook(options);
  }
  bson_error_t error;
  UriHandle uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) return FromDriver(error, nullptr);
  applyOptions(uri.get(), options);
  ClientPoolHandle pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) return FromDriver(error, nullptr);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  std::shared_ptr<Client> client(new Client(std::move(pool), std::move(options)));
  if (errors::Error err = client->Ping(context::Context::Background())) return err;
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
    if (errors::Error ended = ctx.Err()) return format::Errorf("%s: %w", err.Message(), ended);
  }
  return err;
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
