#include "internal/library/objectid/objectid.hpp"

#include <bson/bson.h>

#include <cstring>

namespace brimwell::objectid {

ObjectID ObjectID::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectID id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  ObjectID id;
  for (size_t i = 0; i < 24; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    id.bytes[i / 2] = static_cast<uint8_t>(id.bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return id;
}

std::string ObjectID::Hex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace brimwell::objectid
