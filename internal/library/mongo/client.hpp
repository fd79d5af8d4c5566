// The shared store client: one connection pool per connection string for the
// whole process, and the deadline rules every store call follows.
//
// Calls are bounded by the caller's context even though the driver has no
// per-call time limit of its own:
//  - a context that has already ended fails the call at once, before any
//    request is sent;
//  - waiting for a usable server is done in short slices until the deadline,
//    or until the store has had no usable server for the AnswerLimit
//    (ClientOptions), which fails the call with ErrStoreUnanswered;
//  - every connect, read and write of the calling thread is clamped to the
//    deadline by a stream that wraps each connection the pool opens, and
//    that stream refuses to start sending once the deadline has passed;
//  - reads and writes carry maxTimeMS with what is left, so that the
//    server gives up too rather than apply a write after the deadline.
// A context without a deadline gets the client's default limit
// (ClientOptions::Timeout, 3 s unless a hook changes it). Cancellation is
// seen before a call starts, not while it runs.
//
// Nothing is retried: the waits for a usable server are one wait cut into
// slices, and a failed request is returned as it failed.
//
// Thread-safety: a Client is shared by every handle on its connection string
// and may be used from any number of threads; each call checks a driver
// client out of the pool for its duration. With the pool at its largest size
// a call waits for another call to hand its driver client back.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/mongo/server_clock.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::mongo {

// "mongo: the server's hello reply has no localTime".
extern const errors::Error ErrNoServerTime;

// "mongo: the store has not answered": no usable server for the client's
// AnswerLimit. The error that wraps it names the limit and carries the
// driver's message and StoreError.
extern const errors::Error ErrStoreUnanswered;

class Client {
 public:
  // The client for `uri`. The first request for a connection string creates
  // it: options from the string, then the default limit, then `hooks` in
  // order; it then sends one ping, the first connection and login included,
  // within `ctx` (under the default limit when `ctx` has no deadline). A
  // failed creation is not remembered; later requests for the same string
  // reuse the client and ignore their hooks. *created (when given) tells
  // whether this call created the client, and so sent that ping.
  //
  // No error of the client shows a secret of `uri`: the messages of the
  // driver and the server, which may quote the connection string or a piece
  // of it, come back with connectionSecrets(uri) masked (uri_parts.hpp).
  static errors::Result<std::shared_ptr<Client>> ForURI(const context::Context& ctx, const std::string& uri,
                                                        const std::vector<ClientOptionHook>& hooks,
                                                        bool* created = nullptr);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `call` with a driver client and the call's deadline under the rules
  // above. When `call`
  // fails for want of time after the caller's own deadline passed (or the
  // context was cancelled), the error wraps the context's error and keeps
  // the driver's StoreError.
  errors::Error Run(const context::Context& ctx,
                    const std::function<errors::Error(mongoc_client_t*, context::Clock::time_point)>& call);

  // A ping that only a primary may answer.
  errors::Error Ping(const context::Context& ctx);

  // The primary's clock: read with one "hello" on the first call that
  // succeeds, then kept for the client's life (the monotonic clock carries
  // it forward). A reply without "localTime" fails with ErrNoServerTime.
  errors::Result<ServerClock> ReadClock(const context::Context& ctx);

  // The deadline a call under `ctx` runs to.
  context::Clock::time_point DeadlineFor(const context::Context& ctx) const;

  const ClientOptions& Options() const { return options_; }

 private:
  Client(ClientPoolHandle pool, ClientOptions options, text::Masker masker)
      : pool_(std::move(pool)), options_(std::move(options)), masker_(std::move(masker)) {}
  static errors::Result<std::shared_ptr<Client>> create(const context::Context& ctx, const std::string& uri,
                                                        const std::vector<ClientOptionHook>& hooks);

  // Waits for a server that takes writes, within `deadline` and the
  // AnswerLimit.
  errors::Error selectServer(mongoc_client_t* client, context::Clock::time_point deadline);

  ClientPoolHandle pool_;
  ClientOptions options_;
  // Since when no call has found a usable server (the steady clock's count),
  // or 0 while the last one did.
  std::atomic<int64_t> unansweredSince_{0};
  text::Masker masker_;  // the connection string's secrets, masked out of every error
  std::mutex clockMu_;
  std::optional<ServerClock> clock_;
};

}  // namespace brimwell::mongo
