// Pieces the repositories of both domains share to move records in and out
// of BSON: appending typed keys, reading a document into record fields with
// type checks, building "$in" lists, the current time in milliseconds, and
// completing a record before it is inserted.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/library/errors/errors.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::model::codec {

// Milliseconds since the Unix epoch, UTC.
int64_t NowMillis();

// Completes a record about to be inserted, in place: a zero ID gets a fresh
// object id, a zero CreateAt or UpdateAt gets `now`. One insert call passes
// one `now` for all its records.
template <typename Record>
void CompleteForInsert(Record& record, int64_t now) {
  if (record.ID.IsZero()) record.ID = objectid::ObjectID::New();
  if (record.CreateAt == 0) record.CreateAt = now;
  if (record.UpdateAt == 0) record.UpdateAt = now;
}

void AppendText(bson_t* doc, const char* key, std::string_view value);
// Leaves the key out when `value` is empty.
void AppendTextUnlessEmpty(bson_t* doc, const char* key, std::string_view value);
void AppendInt64(bson_t* doc, const char* key, int64_t value);
void AppendBool(bson_t* doc, const char* key, bool value);
void AppendID(bson_t* doc, const char* key, const objectid::ObjectID& id);
// Leaves the key out when `id` is the zero id.
void AppendIDUnlessZero(bson_t* doc, const char* key, const objectid::ObjectID& id);
// {key: {"$in": [values...]}} with text values, in the given order.
void AppendTextIn(bson_t* doc, const char* key, const std::vector<std::string>& values);
// {key: {"$in": [ids...]}} with object id values, in the given order.
void AppendIDIn(bson_t* doc, const char* key, const std::vector<objectid::ObjectID>& ids);

// Where a stored key lands in a record.
using FieldTarget = std::variant<std::string*, int64_t*, bool*, objectid::ObjectID*>;

struct Field {
  const char* key;
  FieldTarget target;
};

// Reads `doc` into the targets named by `fields`. Keys without a field are
// ignored; fields without a key keep their value. A BSON null leaves the
// field at its zero value. Integer fields take int32, int64 and doubles
// without a fraction. Any other type mismatch is an error whose message
// starts with `what` ("permission: decode role").
errors::Error ReadFields(const bson_t* doc, std::string_view what, std::initializer_list<Field> fields);

// The ids among `hexIDs` that parse as object ids, in order; the rest are skipped.
std::vector<objectid::ObjectID> ParseIDs(const std::vector<std::string>& hexIDs);

}  // namespace brimwell::model::codec
