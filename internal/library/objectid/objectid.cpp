#include "internal/library/objectid/objectid.hpp"

#include <cstring>

namespace brimwell::objectid {

ObjectID ObjectID::FromOID(const bson_oid_t& oid) {
  ObjectID id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

bson_oid_t ObjectID::ToOID() const {
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes.data(), sizeof oid.bytes);
  return oid;
}

ObjectID ObjectID::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return FromOID(oid);
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view text) {
  // libbson also takes a 25th character when it is a NUL; the text must be exactly the digits.
  if (text.size() != 24 || !bson_oid_is_valid(text.data(), text.size())) return std::nullopt;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, std::string(text).c_str());
  return FromOID(oid);
}

std::string ObjectID::Hex() const {
  const bson_oid_t oid = ToOID();
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace brimwell::objectid
