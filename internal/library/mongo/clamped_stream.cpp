#include "internal/library/mongo/clamped_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "internal/library/mongo/default_stream.hpp"
#include "internal/library/mongo/handle.hpp"

namespace brimwell::mongo {
namespace {

using Clock = context::Clock;

thread_local std::optional<Clock::time_point> tCallDeadline;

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
// Sending is never started once the thread's deadline has passed, so a
// process that was paused before a send (stopped, swapped out) cannot have
// the server apply a request after the time its caller allowed; waiting on
// a send already under way is clamped like any wait.
ssize_t clampedWritev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  if (tCallDeadline && Clock::now() >= *tCallDeadline) {
    errno = ETIMEDOUT;
    return -1;
  }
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

}  // namespace

DeadlineScope::DeadlineScope(Clock::time_point deadline) : saved_(tCallDeadline) { tCallDeadline = deadline; }
DeadlineScope::~DeadlineScope() { tCallDeadline = saved_; }

// Opens a connection as the driver would, with its connect (and TLS
// handshake) limited by the thread's deadline, and wraps it.
mongoc_stream_t* ClampedStreamInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* userData,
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

}  // namespace brimwell::mongo
