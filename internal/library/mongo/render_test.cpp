/*
 * Compares the rendered text itself, so that key order and the form of each value count too.
 */
#include "internal/library/mongo/render.hpp"

#include <gtest/gtest.h>

#include "internal/library/mongo/document.hpp"

namespace brimwell::mongo {
namespace {

TEST(DocumentJSON, KeepsOrderAndWritesIdsAsHex) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f0a1b2c3d4e5f601020304");
  Document doc = Document::Adopt(BCON_NEW("z", BCON_INT32(1), "_id", BCON_OID(&oid), "tenant", "{", "n", BCON_INT64(5000000000),
                         "ok", BCON_BOOL(true), "}", "ids", "[", BCON_OID(&oid), BCON_NULL, "]", "at",
                         BCON_DATE_TIME(0), "ratio", BCON_DOUBLE(0.5)));
  // 5000000000 does not fit in 32 bits, so it covers the int64 case; the date has no plain JSON
  // form and covers the extended one.
  EXPECT_EQ(DocumentJSON(doc.get()).dump(),
            R"({"z":1,"_id":"65f0a1b2c3d4e5f601020304","tenant":{"n":5000000000,"ok":true},)"
            R"("ids":["65f0a1b2c3d4e5f601020304",null],"at":{"$date":"1970-01-01T00:00:00Z"},"ratio":0.5})");
}

TEST(JSONArray, JoinsAndRefusesWhatIsNotJSON) {
  EXPECT_EQ(JSONArray({nlohmann::ordered_json{{"b", 1}, {"a", 2}}, nlohmann::ordered_json::object()}),
            R"([{"b":1,"a":2},{}])");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so dump() throws and the result is nullopt.
  EXPECT_EQ(JSONArray({nlohmann::ordered_json{{"name", std::string("\xff\xfe")}}}), std::nullopt);
}

}  // namespace
}  // namespace brimwell::mongo
