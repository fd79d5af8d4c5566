// One table of columns per record drives all three of its forms: the stored
// document, its decoding, and the JSON its log lines show.
//
// A column names the stored key, the name the log form uses, whether the key
// is left out while the field is zero, and the field itself. The document's
// keys come in table order; the log form is a JSON object keyed by the log
// names, the id as hex text.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/library/errors/errors.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/library/mongo/record/codec.hpp"

namespace brimwell::mongo::record {

// A field held as a text enumeration (a type with String() and a constructor
// from its text).
template <typename Record>
struct TextEnumField {
  const std::string& (*get)(const Record&);
  void (*set)(Record&, std::string);
};

template <typename Record, auto Member>
constexpr TextEnumField<Record> TextEnum() {
  using Enum = std::remove_cvref_t<decltype(std::declval<Record&>().*Member)>;
  return {[](const Record& r) -> const std::string& { return (r.*Member).String(); },
          [](Record& r, std::string text) { r.*Member = Enum(std::move(text)); }};
}

enum Presence {
  kAlways,
  kUnlessZero,  // left out of the document while empty (texts) or zero (ids)
};

template <typename Record>
struct Column {
  const char* key;
  const char* logName;
  Presence presence;
  std::variant<std::string Record::*, int64_t Record::*, bool Record::*, objectid::ObjectID Record::*,
               TextEnumField<Record>>
      field;
};

template <typename Record>
using Table = std::span<const Column<Record>>;

namespace internal {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

inline void appendText(bson_t* doc, const char* key, Presence presence, std::string_view value) {
  if (presence == kAlways) {
    AppendText(doc, key, value);
  } else {
    AppendTextUnlessEmpty(doc, key, value);
  }
}

}  // namespace internal

// The whole record as a document.
template <typename Record>
mongo::Document Encode(const Record& record, Table<Record> table) {
  mongo::Document doc;
  bson_t* d = doc.get();
  for (const Column<Record>& c : table) {
    std::visit(internal::Overload{
                   [&](std::string Record::*m) { internal::appendText(d, c.key, c.presence, record.*m); },
                   [&](int64_t Record::*m) { AppendInt64(d, c.key, record.*m); },
                   [&](bool Record::*m) { AppendBool(d, c.key, record.*m); },
                   [&](objectid::ObjectID Record::*m) {
                     if (c.presence == kAlways) {
                       AppendID(d, c.key, record.*m);
                     } else {
                       AppendIDUnlessZero(d, c.key, record.*m);
                     }
                   },
                   [&](const TextEnumField<Record>& e) { internal::appendText(d, c.key, c.presence, e.get(record)); },
               },
               c.field);
  }
  return doc;
}

// Reads a stored document into *out (meant to start as a fresh record):
// keys without a column are ignored, columns without a key keep their value,
// and ReadValue's rules apply to the rest.
template <typename Record>
errors::Error Decode(const bson_t* doc, std::string_view what, Table<Record> table, Record* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return MalformedDocument(what);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    for (const Column<Record>& c : table) {
      if (std::strcmp(c.key, key) != 0) continue;
      errors::Error err = std::visit(
          internal::Overload{
              [&](const TextEnumField<Record>& e) {
                std::string text = e.get(*out);
                errors::Error read = ReadValue(&it, what, &text);
                e.set(*out, std::move(text));
                return read;
              },
              [&](auto Record::*m) { return ReadValue(&it, what, &(out->*m)); },
          },
          c.field);
      if (err) return err;
      break;
    }
  }
  return {};
}

// The record keyed by its log names.
template <typename Record>
nlohmann::json LogJSON(const Record& record, Table<Record> table) {
  nlohmann::json out = nlohmann::json::object();
  for (const Column<Record>& c : table) {
    out[c.logName] = std::visit(internal::Overload{
                                    [&](objectid::ObjectID Record::*m) { return nlohmann::json((record.*m).Hex()); },
                                    [&](const TextEnumField<Record>& e) { return nlohmann::json(e.get(record)); },
                                    [&](auto Record::*m) { return nlohmann::json(record.*m); },
                                },
                                c.field);
  }
  return out;
}

}  // namespace brimwell::mongo::record
