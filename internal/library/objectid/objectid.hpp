// ObjectID: the store's 12-byte document identifier.
//
// The all-zero id stands for an id not yet assigned. Records refer to one
// another by Hex(), the 24-character lower-case hexadecimal text.
#pragma once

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

  std::string Hex() const;
  // Writes the 24 digits of Hex() to out[0..23], without a terminator and
  // without allocating.
  void WriteHex(char* out) const;
  bool IsZero() const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

}  // namespace brimwell::objectid
