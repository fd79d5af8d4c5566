// ObjectID: the store's 12-byte document identifier.
//
// The all-zero id stands for an id not yet assigned. Records refer to one
// another by Hex(), the 24-character lower-case hexadecimal text.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimwell::objectid {

struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  // A fresh, process-unique id (time stamp, random value, counter).
  static ObjectID New();

  // The id of exactly 24 hexadecimal digits in either case; nullopt otherwise.
  static std::optional<ObjectID> FromHex(std::string_view text);

  // The same id as libbson holds it, and back.
  static ObjectID FromOID(const bson_oid_t& oid);
  bson_oid_t ToOID() const;

  std::string Hex() const;
  bool IsZero() const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

}  // namespace brimwell::objectid
