/*
 * Checks the documents yieldIndexModel builds by comparing their canonical extended JSON, which
 * shows field order and integer width as well as values.
 */
#include <gtest/gtest.h>

#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/handle.hpp"

namespace brimwell::mongo {
namespace {

std::string canonical(const Document& doc) {
  // The temporary owner frees the text at the end of the statement, after the returned string has
  // copied it.
  return BsonText(bson_as_canonical_extended_json(doc.get(), nullptr)).get();
}

TEST(YieldIndexModel, KeysInOrderAndUniqueAlwaysSent) {
  IndexModel compound = yieldIndexModel({"tenant_id", "key"}, {1, -1}, false, nullptr);
  EXPECT_EQ(canonical(compound.Keys), R"({ "tenant_id" : { "$numberInt" : "1" }, "key" : { "$numberInt" : "-1" } })");
  EXPECT_EQ(canonical(compound.Options), R"({ "unique" : false })");

  Document ttl;
  BSON_APPEND_INT32(ttl.get(), "expireAfterSeconds", 60);
  // Contradicts the true passed below: the argument must win and the field must appear once, after
  // the copied expireAfterSeconds.
  BSON_APPEND_BOOL(ttl.get(), "unique", false);
  IndexModel withOptions = yieldIndexModel({"expire_at"}, {1}, true, &ttl);
  EXPECT_EQ(canonical(withOptions.Options), R"({ "expireAfterSeconds" : { "$numberInt" : "60" }, "unique" : true })");
}

}  // namespace
}  // namespace brimwell::mongo
