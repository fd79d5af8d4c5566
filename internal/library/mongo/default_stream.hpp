// The driver's own way of opening a connection, for stream initiators that
// wrap what it opens.
#pragma once

#include <mongoc/mongoc.h>

namespace brimwell::mongo {

// Opens a connection to `host` exactly as `client` would without an initiator
// of its own: TCP or Unix socket, TLS as `uri` configures it, a buffering
// stream on top. Null with *error set when that fails.
mongoc_stream_t* OpenDefaultStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, mongoc_client_t* client,
                                   bson_error_t* error);

}  // namespace brimwell::mongo
