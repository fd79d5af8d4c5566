// One table of fields per JSON record drives both what is projected out of an
// answer (its Shape, see json_shape.hpp) and how the projected value is read
// into the record.
//
// A record type R is marked by kIsRecord<R> and described by a specialisation
// of Table<R>:
//
//   template <> inline constexpr bool kIsRecord<envelope> = true;
//   template <> struct Table<envelope> {
//     static constexpr const char* kName = "envelope";
//     static constexpr Field<envelope> kFields[] = {
//         Member<&envelope::Code>("code"), Member<&envelope::Message>("message"), Raw<&envelope::Data>("data")};
//   };
//
// Members of type std::string, int64_t, std::vector<std::string>, a record
// with a Table, or a list of such records are read by their JSON key; members
// an answer has but the table does not list are ignored whatever they hold,
// and listed members that are missing or null keep their value. A value of
// the wrong JSON type is an error naming the member ("cannot decode number 7
// into field "Body" of type string"). A kLoose member only helps: when it
// cannot be read it is left empty (a list of records drops the elements that
// cannot be read), and when the decoder refuses it outright (a number no
// 64-bit value holds) the answer is read as if it did not have it.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/library/errors/result.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/jsonrecord/json_shape.hpp"

namespace brimwell::jsonrecord {

using json = nlohmann::json;

enum Strictness { kStrict, kLoose };

template <typename R>
struct Field {
  const char* key;
  Strictness strictness;
  // The shape of the member's value; `withLoose` false leaves out the
  // kLoose members of nested records.
  const Shape* (*shape)(bool withLoose);
  // Reads the member's value `v` (never absent) into `out`; `raw` is the
  // text a kRaw member was kept as.
  errors::Error (*read)(const json& v, R& out, const char* key, std::string_view raw);
};

// Specialised per record type: kName and kFields.
template <typename R>
struct Table;

// Set to true for each record type with a Table, before any table is
// defined: records refer to one another (a part holds parts), so whether a
// member is a record cannot wait for its table.
template <typename R>
inline constexpr bool kIsRecord = false;

template <typename R>
concept HasTable = kIsRecord<R>;

namespace internal {

template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

inline std::string describe(const json& v) {
  if (v.is_number()) return "number " + v.dump();
  return std::string(v.type_name());
}

inline errors::Error wrongType(const json& v, std::string_view where, std::string_view type) {
  return format::Errorf("cannot decode %s into %s of type %s", describe(v), where, type);
}

inline std::string fieldName(const char* key) { return format::Sprintf("field %q", key); }

inline const Shape* valueShape(bool) {
  static const Shape shape{Shape::Kind::kValue, {}, nullptr};
  return &shape;
}

inline const Shape* rawShape(bool) {
  static const Shape shape{Shape::Kind::kRaw, {}, nullptr};
  return &shape;
}

template <typename R>
const Shape* recordShape(bool withLoose);

template <typename E>
const Shape* listShape(bool withLoose) {
  if constexpr (HasTable<E>) {
    static const Shape full{Shape::Kind::kList, {}, recordShape<E>(true)};
    static const Shape core{Shape::Kind::kList, {}, recordShape<E>(false)};
    return withLoose ? &full : &core;
  } else {
    static const Shape shape{Shape::Kind::kList, {}, valueShape(true)};
    return &shape;
  }
}

template <typename T>
const Shape* shapeFor(bool withLoose) {
  if constexpr (HasTable<T>) {
    return recordShape<T>(withLoose);
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    return listShape<typename T::value_type>(withLoose);
  } else {
    return valueShape(withLoose);
  }
}

template <typename R>
errors::Error readRecord(const json& obj, R& out, std::string_view raw);

inline errors::Error readValue(const json& v, std::string& out, const char* key, Strictness) {
  if (!v.is_string()) return wrongType(v, fieldName(key), "string");
  out = v.get<std::string>();
  return {};
}

inline errors::Error readValue(const json& v, int64_t& out, const char* key, Strictness) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrongType(v, fieldName(key), "int64");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return wrongType(v, fieldName(key), "int64");
  out = v.get<int64_t>();
  return {};
}

template <HasTable R>
errors::Error readValue(const json& v, R& out, const char*, Strictness) {
  if (!v.is_object()) return wrongType(v, "record", Table<R>::kName);
  return readRecord(v, out, {});
}

template <typename E>
errors::Error readValue(const json& v, std::vector<E>& out, const char* key, Strictness strictness) {
  if (!v.is_array()) return wrongType(v, fieldName(key), "list");
  out.clear();
  for (const json& element : v) {
    E item{};
    if (!element.is_null()) {
      if (errors::Error err = readValue(element, item, key, strictness)) {
        if (strictness == kLoose) continue;
        return err;
      }
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <typename R>
const Shape* recordShape(bool withLoose) {
  // Records may hold themselves (a part has parts), so a shape is made
  // first and filled after: a nested use during the filling gets its
  // address, which is all a shape keeps of its members.
  static std::recursive_mutex mu;
  static Shape shapes[2];
  static bool filled = false;
  std::lock_guard lock(mu);
  if (!filled) {
    filled = true;
    for (int loose = 0; loose < 2; ++loose) {
      shapes[loose].kind = Shape::Kind::kRecord;
      for (const Field<R>& f : Table<R>::kFields) {
        if (f.strictness == kLoose && loose == 0) continue;
        shapes[loose].members.emplace_back(f.key, f.shape(loose == 1));
      }
    }
  }
  return &shapes[withLoose ? 1 : 0];
}

template <typename R>
errors::Error readRecord(const json& obj, R& out, std::string_view raw) {
  for (const Field<R>& f : Table<R>::kFields) {
    auto it = obj.find(f.key);
    if (it == obj.end()) continue;
    if (errors::Error err = f.read(*it, out, f.key, raw); err && f.strictness == kStrict) return err;
  }
  return {};
}

}  // namespace internal

// The member M (a pointer to a data member) under `key`.
template <auto M>
constexpr Field<typename internal::MemberOf<M>::Record> Member(const char* key, Strictness strictness = kStrict) {
  using R = typename internal::MemberOf<M>::Record;
  using T = typename internal::MemberOf<M>::Type;
  if (strictness == kStrict) {
    return {key, kStrict, &internal::shapeFor<T>, [](const json& v, R& out, const char* k, std::string_view) {
              if (v.is_null()) return errors::Error{};
              return internal::readValue(v, out.*M, k, kStrict);
            }};
  }
  return {key, kLoose, &internal::shapeFor<T>, [](const json& v, R& out, const char* k, std::string_view) {
            if (v.is_null()) return errors::Error{};
            errors::Error err = internal::readValue(v, out.*M, k, kLoose);
            if (err) out.*M = T{};
            return err;
          }};
}

// The std::string member M under `key`, kept as the JSON text it came as
// (null included), for a later decode.
template <auto M>
constexpr Field<typename internal::MemberOf<M>::Record> Raw(const char* key) {
  using R = typename internal::MemberOf<M>::Record;
  return {key, kStrict, &internal::rawShape, [](const json&, R& out, const char*, std::string_view raw) {
            out.*M = std::string(raw);
            return errors::Error{};
          }};
}

// The record in `text`: null gives a record whose members all keep their
// value, anything but an object is an error. An answer that keeps more than
// kMaxKeptValues values fails with ErrTooManyValues. Fails with the JSON decoder's
// message for text that is not JSON, and as project() does (json_shape.hpp)
// for text nested deeper than kMaxNesting.
template <HasTable R>
errors::Result<R> Decode(std::string_view text);

// Decoding's shared steps, out of line.
errors::Result<json> ParseProjected(std::string_view text, const Shape& shape, std::string* raw);

template <HasTable R>
errors::Result<R> Decode(std::string_view text) {
  std::string raw;
  auto doc = ParseProjected(text, *internal::recordShape<R>(true), &raw);
  // An answer too large to read is so without its loose members too.
  if (!doc.ok() && !errors::Is(doc.error(), ErrTooManyValues)) {
    auto core = ParseProjected(text, *internal::recordShape<R>(false), &raw);
    if (!core.ok()) return doc.error();
    doc = std::move(core);
  }
  if (!doc.ok()) return doc.error();
  R out{};
  if (doc->is_null()) return out;
  if (!doc->is_object()) return internal::wrongType(*doc, "record", Table<R>::kName);
  if (errors::Error err = internal::readRecord(*doc, out, raw)) return err;
  return out;
}

}  // namespace brimwell::jsonrecord
