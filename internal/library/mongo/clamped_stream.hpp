// Connections whose every wait ends by the calling thread's deadline.
//
// The driver has no per-call time limit, only per-wait socket timeouts. A
// client whose stream initiator is ClampedStreamInitiator opens each
// connection as the driver itself would, but limits the connect (and TLS
// handshake) and every later read, write and poll on it to what is left
// before the deadline of the innermost DeadlineScope of the thread that waits
// (plus a 2 ms margin, so that a call cut short sees its deadline as passed).
// Once that deadline has passed, no send is started at all.
// Threads without a scope (the pool's monitoring threads) keep the driver's
// own timeouts.
#pragma once

#include <mongoc/mongoc.h>

#include <optional>

#include "internal/library/context/context.hpp"

namespace brimwell::mongo {

// Sets the calling thread's deadline for as long as it lives; the one it
// replaced comes back when it goes away.
class DeadlineScope {
 public:
  explicit DeadlineScope(context::Clock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<context::Clock::time_point> saved_;
};

// A mongoc_stream_initiator_t: `client` is the mongoc_client_t* the
// initiator is set on. Null with *error set when the connection fails.
mongoc_stream_t* ClampedStreamInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* client,
                                        bson_error_t* error);

}  // namespace brimwell::mongo
