// Pieces the repositories of both domains share to move records in and out
// of BSON: appending typed keys, reading typed values into record fields,
// building "$in" lists, the current time in milliseconds, and completing a
// record before it is inserted. table.hpp builds whole records from
// these.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/library/clock/clock.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::mongo::record {

// The time stamps records carry (CreateAt, UpdateAt).
using clock::NowMillis;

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

// Where a stored value lands in a record.
using FieldTarget = std::variant<std::string*, int64_t*, bool*, objectid::ObjectID*>;

// Reads the value at `it` into `target`. A BSON null (or undefined) sets the
// target to its zero value. Integer targets take int32, int64 and doubles
// without a fraction. Any other type mismatch is an error whose message
// starts with `what` ("permission: decode role") and names the key.
errors::Error ReadValue(const bson_iter_t* it, std::string_view what, FieldTarget target);

// The error for a document that cannot be iterated, starting with `what`.
errors::Error MalformedDocument(std::string_view what);

// The ids among `hexIDs` that parse as object ids, in order; the rest are skipped.
std::vector<objectid::ObjectID> ParseIDs(const std::vector<std::string>& hexIDs);

}  // namespace brimwell::mongo::record
