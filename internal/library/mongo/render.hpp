// JSON text of documents for the store's log lines.
#pragma once

#include <bson/bson.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brimwell::mongo {

// `doc` as a JSON object in its own key order. Object ids become their hex
// text, numbers, texts, booleans and null stay themselves, and any other
// value takes its relaxed extended JSON form ({"$date": ...}).
nlohmann::ordered_json DocumentJSON(const bson_t* doc);

// The compact JSON array of `items`; nullopt when one of them cannot be
// written as JSON (a text that is not UTF-8, say).
std::optional<std::string> JSONArray(const std::vector<nlohmann::ordered_json>& items);

}  // namespace brimwell::mongo
