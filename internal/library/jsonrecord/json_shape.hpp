// The members of a JSON answer that the records read, and the projection of
// an answer onto them.
//
// A record reads a few members of an answer and ignores the rest, whatever
// they hold: a number no 64-bit value can carry (1e400), a lone surrogate
// escape (\ud800), bytes that are not UTF-8. A JSON decoder that builds the
// whole document fails on those anywhere, so the answer is first projected
// onto its shape: a copy of the text that keeps, byte for byte, only what
// the shape reads. The decoder then sees exactly the members that are read,
// and fails on them as a whole-document decode would. The projection checks the syntax of
// everything it leaves out: text that is not JSON stays an error.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::jsonrecord {

// What is read of one JSON value.
struct Shape {
  enum class Kind {
    kValue,   // the value as it stands (a text, a number, ...)
    kRecord,  // an object of which only `members` are read
    kList,    // an array whose elements are read as `element`
    kRaw,     // kept as JSON text for a later decode (Projection::raw)
  };
  Kind kind = Kind::kValue;
  std::vector<std::pair<std::string, const Shape*>> members;  // kRecord, by exact member name
  const Shape* element = nullptr;                             // kList
};

struct Projection {
  std::string json;  // the text with only the read members; a kRaw value stands as null
  std::string raw;   // the text of the last kRaw value met, as it came; empty when none
};

// The deepest nesting of arrays and objects an answer may have. The decoder
// itself is not recursive, but the serializer and the copy of a value recurse
// once per level of nesting, so a body from outside nested a few tens of
// thousands of levels deep would overflow the stack. No answer of these APIs
// comes anywhere near this depth.
inline constexpr int kMaxNesting = 512;

// The most values (scalars, objects and arrays) a projection keeps. A
// decoded value costs several times its text (an empty object, two bytes,
// takes about a hundred in the decoder's tree and more in the record it
// fills), so it is the count of values, not the length of the text, that
// bounds what decoding an answer from outside may take. No answer of these
// APIs needs more than a few thousand.
inline constexpr size_t kMaxKeptValues = 16384;

// Fails the projection of an answer that would keep more than
// kMaxKeptValues values.
extern const errors::Error ErrTooManyValues;

// Projects `text` onto `shape`. A value whose JSON type does not fit its
// shape (an array where a record is read) is kept as an empty value of its
// own type, or as it stands when it is a scalar, so that the decoder reports
// the wrong type; an array or object where a value is read stands as an
// empty one of its type. Fails with ErrTooManyValues, with "JSON nested deeper than 512 levels" when arrays
// and objects in `text` nest deeper than kMaxNesting (brackets inside strings
// not counted), else with the JSON decoder's message when `text` is not JSON.
errors::Result<Projection> project(std::string_view text, const Shape& shape);

// The JSON decoder's message for `e` without its
// "[json.exception.parse_error.101] " tag.
std::string decoderMessage(const std::exception& e);

}  // namespace brimwell::jsonrecord
