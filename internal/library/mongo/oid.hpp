// The object id as the driver holds it (bson_oid_t), and back. Only the store
// side converts: the records keep objectid::ObjectID, which needs no driver.
#pragma once

#include <bson/bson.h>

#include <cstring>

#include "internal/library/objectid/objectid.hpp"

namespace brimwell::mongo {

inline bson_oid_t ToOID(const objectid::ObjectID& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), sizeof oid.bytes);
  return oid;
}

inline objectid::ObjectID FromOID(const bson_oid_t& oid) {
  objectid::ObjectID id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

}  // namespace brimwell::mongo
