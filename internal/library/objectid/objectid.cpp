#include "internal/library/objectid/objectid.hpp"

#include <bson/bson.h>

#include <cstring>

namespace brimwell::objectid {
namespace {

ObjectID fromOID(const bson_oid_t& oid) {
  ObjectID id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

bson_oid_t toOID(const ObjectID& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), sizeof oid.bytes);
  return oid;
}

}  // namespace

ObjectID ObjectID::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return fromOID(oid);
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view text) {
  // libbson also takes a 25th character when it is a NUL; the text must be exactly the digits.
  if (text.size() != 24 || !bson_oid_is_valid(text.data(), text.size())) return std::nullopt;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, std::string(text).c_str());
  return fromOID(oid);
}

std::string ObjectID::Hex() const {
  const bson_oid_t oid = toOID(*this);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

void ObjectID::WriteHex(char* out) const {
  const bson_oid_t oid = toOID(*this);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  std::memcpy(out, hex, 24);
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace brimwell::objectid
