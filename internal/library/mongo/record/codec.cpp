/*
 * Moves single values between records and BSON. On the way in, each append function writes one
 * typed key into a document the caller owns, and the list builders share one template that differs
 * only in how an element is appended. On the way out, ReadValue settles null first and otherwise
 * lets the type of the target pointer choose the check and the conversion. Nothing here keeps
 * state between calls.
 */
#include "internal/library/mongo/record/codec.hpp"

#include <cmath>
#include <cstring>

#include "internal/library/format/format.hpp"
#include "internal/library/mongo/oid.hpp"

namespace brimwell::mongo::record {
namespace {

int keyLength(const char* key) { return static_cast<int>(std::strlen(key)); }

// Serves only the text of mismatch. Null and undefined have no entry because ReadValue handles
// them before a Reader runs.
const char* typeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal";
    default: return "other";
  }
}

errors::Error mismatch(std::string_view what, const bson_iter_t* it, const char* want) {
  return format::Errorf("%s: key %q holds %s, want %s", what, bson_iter_key(it), typeName(bson_iter_type(it)),
                        want);
}

// Doubles that hold a whole number inside the int64 range.
bool wholeInt64(double d) {
  // The upper bound is strict because 2^63 is exact as a double but one more than int64 can hold;
  // -2^63 fits and is let in. So 3.0 passes, 3.5 fails the trunc test, and NaN or infinity fails
  // isfinite. Casting a value outside these bounds would be undefined.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Visitor with one overload per FieldTarget alternative; a new alternative needs an overload here
// and in Zeroer. Each overload checks the stored type before it writes, so a mismatch leaves the
// target as it was.
struct Reader {
  const bson_iter_t* it;
  std::string_view what;

  errors::Error operator()(std::string* out) const {
    if (bson_iter_type(it) != BSON_TYPE_UTF8) return mismatch(what, it, "string");
    uint32_t len = 0;
    const char* s = bson_iter_utf8(it, &len);
    // Copies by length, so text with embedded zero bytes arrives whole.
    out->assign(s, len);
    return {};
  }
  errors::Error operator()(int64_t* out) const {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_INT64: *out = bson_iter_int64(it); return {};
      case BSON_TYPE_INT32: *out = bson_iter_int32(it); return {};
      case BSON_TYPE_DOUBLE:
        if (wholeInt64(bson_iter_double(it))) {
          *out = static_cast<int64_t>(bson_iter_double(it));
          return {};
        }
        // A fraction or an out-of-range double ends in the same mismatch error as a wrong type.
        break;
      default: break;
    }
    return mismatch(what, it, "int64");
  }
  errors::Error operator()(bool* out) const {
    if (bson_iter_type(it) != BSON_TYPE_BOOL) return mismatch(what, it, "bool");
    *out = bson_iter_bool(it);
    return {};
  }
  errors::Error operator()(objectid::ObjectID* out) const {
    if (bson_iter_type(it) != BSON_TYPE_OID) return mismatch(what, it, "objectId");
    *out = mongo::FromOID(*bson_iter_oid(it));
    return {};
  }
};

struct Zeroer {
  void operator()(std::string* out) const { out->clear(); }
  void operator()(int64_t* out) const { *out = 0; }
  void operator()(bool* out) const { *out = false; }
  void operator()(objectid::ObjectID* out) const { *out = objectid::ObjectID{}; }
};

}  // namespace

void AppendText(bson_t* doc, const char* key, std::string_view value) {
  // The driver stores a null pointer as BSON null; empty text must stay text.
  const char* data = value.empty() ? "" : value.data();
  bson_append_utf8(doc, key, keyLength(key), data, static_cast<int>(value.size()));
}

void AppendTextUnlessEmpty(bson_t* doc, const char* key, std::string_view value) {
  if (!value.empty()) AppendText(doc, key, value);
}

void AppendInt64(bson_t* doc, const char* key, int64_t value) { bson_append_int64(doc, key, keyLength(key), value); }

void AppendBool(bson_t* doc, const char* key, bool value) { bson_append_bool(doc, key, keyLength(key), value); }

void AppendID(bson_t* doc, const char* key, const objectid::ObjectID& id) {
  const bson_oid_t oid = mongo::ToOID(id);
  bson_append_oid(doc, key, keyLength(key), &oid);
}

void AppendIDUnlessZero(bson_t* doc, const char* key, const objectid::ObjectID& id) {
  if (!id.IsZero()) AppendID(doc, key, id);
}

namespace {

// Builds the nested condition for both list functions. An empty `values` still writes {"$in": []},
// which matches no document.
template <typename T, typename AppendOne>
void appendIn(bson_t* doc, const char* key, const std::vector<T>& values, AppendOne appendOne) {
  bson_t cond;
  bson_t list;
  // `cond` and `list` are opened inside the parent's buffer, so they need no init or destroy of
  // their own, but they must be closed innermost first before `doc` is used again.
  bson_append_document_begin(doc, key, keyLength(key), &cond);
  bson_append_array_begin(&cond, "$in", 3, &list);
  char buf[16];
  for (size_t i = 0; i < values.size(); ++i) {
    const char* index = nullptr;
    // BSON arrays are keyed by decimal position: the third element, i = 2, gets "2" with len 1.
    // The text may lie in a static table instead of `buf`, so only `index` is passed on.
    const size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &index, buf, sizeof buf);
    appendOne(&list, index, static_cast<int>(len), values[i]);
  }
  bson_append_array_end(&cond, &list);
  bson_append_document_end(doc, &cond);
}

}  // namespace

void AppendTextIn(bson_t* doc, const char* key, const std::vector<std::string>& values) {
  appendIn(doc, key, values, [](bson_t* list, const char* index, int len, const std::string& v) {
    // No null guard as in AppendText: data() of a std::string is never null, even when it is
    // empty.
    bson_append_utf8(list, index, len, v.data(), static_cast<int>(v.size()));
  });
}

void AppendIDIn(bson_t* doc, const char* key, const std::vector<objectid::ObjectID>& ids) {
  appendIn(doc, key, ids, [](bson_t* list, const char* index, int len, const objectid::ObjectID& id) {
    const bson_oid_t oid = mongo::ToOID(id);
    bson_append_oid(list, index, len, &oid);
  });
}

errors::Error ReadValue(const bson_iter_t* it, std::string_view what, FieldTarget target) {
  const bson_type_t type = bson_iter_type(it);
  // Must come before the Reader, whose overloads would all reject null as a mismatch.
  if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
    std::visit(Zeroer{}, target);
    return {};
  }
  return std::visit(Reader{it, what}, target);
}

errors::Error MalformedDocument(std::string_view what) { return format::Errorf("%s: malformed document", what); }

// The result can be shorter than the input, so positions need not line up; repeated ids stay.
// DeleteByIDs relies on an empty result to skip its request.
std::vector<objectid::ObjectID> ParseIDs(const std::vector<std::string>& hexIDs) {
  std::vector<objectid::ObjectID> ids;
  ids.reserve(hexIDs.size());
  for (const std::string& hex : hexIDs) {
    if (auto id = objectid::ObjectID::FromHex(hex)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace brimwell::mongo::record
