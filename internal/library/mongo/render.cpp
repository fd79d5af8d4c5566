/*
 * Turns a BSON document into an ordered JSON tree, and a list of such trees into one string.
 * DocumentJSON walks the top-level keys and valueJSON converts each value; for nested documents
 * and arrays it calls containerJSON, which calls it back for every child. The trees become text
 * only in JSONArray, so a string that is not UTF-8 goes unnoticed until then.
 */
#include "internal/library/mongo/render.hpp"

#include "internal/library/mongo/handle.hpp"

namespace brimwell::mongo {
namespace {

nlohmann::ordered_json valueJSON(const bson_iter_t* it);

nlohmann::ordered_json containerJSON(const bson_iter_t* it, bool array) {
  nlohmann::ordered_json out = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
  bson_iter_t child;
  // A container that cannot be entered comes out empty, {} or [], and the rest of the document is
  // still rendered.
  if (!bson_iter_recurse(it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (array) {
      out.push_back(valueJSON(&child));
    } else {
      // A repeated key keeps its first position but takes the last value.
      out[bson_iter_key(&child)] = valueJSON(&child);
    }
  }
  return out;
}

// Values without a plain JSON form: their relaxed extended JSON.
nlohmann::ordered_json extendedJSON(const bson_iter_t* it) {
  // The libbson call below works on a whole document, so the value is wrapped under "v" and taken
  // out again: a date becomes {"v":{"$date":...}} and {"$date":...} is returned.
  StackDocument wrapper;
  bson_append_value(wrapper.get(), "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
  BsonText text(bson_as_relaxed_extended_json(wrapper.get(), nullptr));
  if (!text) return nullptr;
  // The false turns a parse failure into a discarded value instead of an exception.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text.get(), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("v")) return nullptr;
  return parsed["v"];
}

nlohmann::ordered_json valueJSON(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_OID: {
      // 24 hex digits and the closing NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return std::string(hex);
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(it, &len);
      return std::string(text, len);
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_NULL:
      return nullptr;
    case BSON_TYPE_DOCUMENT:
      return containerJSON(it, false);
    case BSON_TYPE_ARRAY:
      return containerJSON(it, true);
    default:
      return extendedJSON(it);
  }
}

}  // namespace

nlohmann::ordered_json DocumentJSON(const bson_t* doc) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) out[bson_iter_key(&it)] = valueJSON(&it);
  return out;
}

std::optional<std::string> JSONArray(const std::vector<nlohmann::ordered_json>& items) {
  try {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      // dump() throws on invalid UTF-8, and one such item gives up the whole array.
      out += items[i].dump();
    }
    out.push_back(']');
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace brimwell::mongo
