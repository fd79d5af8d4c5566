// The one place the store layer reaches past the driver's public headers.
//
// The driver exports the initiator a client uses when none is set but does
// not declare it: its public API can replace the initiator, not call the
// default one. Opening connections with the public socket and TLS stream
// calls instead would mean re-deriving the client's TLS settings from the
// connection string and its address resolution, and drifting from the
// driver wherever they change. The declaration below matches the exported
// function of the 1.x releases checked here; a driver outside that range
// stops the build, so that the declaration is looked at again.
#include "internal/library/mongo/default_stream.hpp"

#if !MONGOC_CHECK_VERSION(1, 17, 0) || MONGOC_CHECK_VERSION(2, 0, 0)
#error "mongoc_client_default_stream_initiator: check its declaration against this driver version"
#endif

extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data, bson_error_t* error);

namespace brimwell::mongo {

mongoc_stream_t* OpenDefaultStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, mongoc_client_t* client,
                                   bson_error_t* error) {
  return mongoc_client_default_stream_initiator(uri, host, client, error);
}

}  // namespace brimwell::mongo
