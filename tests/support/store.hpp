// Helpers for tests that talk to the real document store.
//
// The server comes from BRIMWELL_TEST_MONGO_URI (scripts/mongo-server.sh start
// prints it). A test that cannot reach it fails; it is never skipped.
//
//   TEST(TenantRepository, FindsBySlug) {
//     testsupport::TestDatabase db;            // fresh database, dropped at the end
//     ASSERT_TRUE(db.ok());
//     mongo::Conf conf = db.Conf();            // Host, Port, ... and Database = db.Name()
//     db.Insert("tenants", R"({"slug": "acme", "_id": {"$oid": "65f000000000000000000001"}})");
//     ... use the repository on conf ...
//     auto docs = db.Documents("tenants");     // raw read-back, bypassing the store layer
//     EXPECT_EQ(testsupport::Keys(docs[0]), (std::vector<std::string>{"_id", "slug"}));
//     EXPECT_EQ(testsupport::CanonicalJSON(docs[0]), R"({ "_id" : { "$oid" : ... }, ... })");
//   }
//
// Or derive from StoreTest, whose SetUp opens `db` and stops the test when
// the server is unusable.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::testsupport {

// The settings for the test server parsed from BRIMWELL_TEST_MONGO_URI: Host
// and Port (several hosts go into Host as "h1:p1,h2:p2"), User, Password,
// AuthSource, ReplicaName, TLS. Database is left empty. Records a test
// failure and returns nullopt when the variable is unset or does not parse.
std::optional<mongo::Conf> ServerConf();

// Host and port of BRIMWELL_TEST_MONGO_URI, for a relay in front of the
// server or a command line that names it: a port written into Host is split
// off, 27017 when there is none. Host is empty when the variable is unusable.
struct StoreAddress {
  std::string host;
  int port = 0;
};
StoreAddress SharedStore();

// The connection string of BRIMWELL_TEST_MONGO_URI, or "" (with a test
// failure) when unset.
std::string ServerURI();

// A database of the calling test's own: its name is made of the test's name,
// the process id and a counter (letters, digits and "_", under 64 bytes), so
// parallel runs and repeated tests never meet. The database is dropped when
// the object goes away. Reads and writes here go straight to the server, not
// through the store layer, and log nothing.
class TestDatabase {
 public:
  // Connects and pings; on failure ok() is false and a test failure is recorded.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ok() const { return client_ != nullptr; }
  const std::string& Name() const { return name_; }

  // ServerConf() with Database set to Name().
  const mongo::Conf& Conf() const { return conf_; }

  // The documents of `collection` that match `filterJSON` (extended JSON),
  // sorted by `sortJSON` when not empty, else in the store's natural order.
  // A failure is recorded and gives an empty list.
  std::vector<mongo::Document> Documents(const std::string& collection, const std::string& filterJSON = "{}",
                                         const std::string& sortJSON = "") const;

  // Inserts one document given as extended JSON, as a fixture. Records a
  // failure when the text does not parse or the store refuses it.
  void Insert(const std::string& collection, const std::string& extendedJSON) const;

  // The number of documents of `collection` matching `filterJSON`; -1 on failure.
  int64_t Count(const std::string& collection, const std::string& filterJSON = "{}") const;

  // The names of the collection's indexes ("_id_", "tenant_id_1_key_1", ...)
  // with their definitions as canonical extended JSON, in the store's order.
  std::vector<std::pair<std::string, std::string>> Indexes(const std::string& collection) const;

 private:
  struct ClientDeleter {
    void operator()(void* client) const;
  };
  std::string name_;
  mongo::Conf conf_;
  std::unique_ptr<void, ClientDeleter> client_;  // mongoc_client_t
};

// The store layer's handle on `collection` of `conf`, opened with its log
// lines held back. Null, with a test failure that shows them, when it cannot
// be opened. `conf` must outlive the handle.
std::shared_ptr<mongo::DocumentDBUseCase> OpenQuietly(const mongo::Conf* conf, const std::string& collection);

// A fixture with a TestDatabase per test; SetUp stops the test (fatal
// failure) when the server cannot be used.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->ok()) << "test server unusable";
  }
  void TearDown() override { db_.reset(); }
  TestDatabase& db() { return *db_; }

 private:
  std::unique_ptr<TestDatabase> db_;
};

// The top-level keys of `doc` in stored order.
std::vector<std::string> Keys(const mongo::Document& doc);

// `doc` as relaxed extended JSON (plain numbers, {"$oid": ...} ids) and as
// canonical extended JSON, where every number shows its BSON type
// ({"$numberInt": "1"}, {"$numberLong": "1"}), in stored key order.
std::string RelaxedJSON(const mongo::Document& doc);
std::string CanonicalJSON(const mongo::Document& doc);

// A document parsed from extended JSON; an empty one with a test failure
// when the text does not parse.
mongo::Document FromJSON(const std::string& extendedJSON);

// Typed reads of one top-level key of a raw stored document: nullopt when the
// key is missing or holds another BSON type (an int32 is not an int64).
std::optional<std::string> TextOf(const mongo::Document& doc, const char* key);
std::optional<int64_t> Int64Of(const mongo::Document& doc, const char* key);
std::optional<bool> BoolOf(const mongo::Document& doc, const char* key);

// The object id under "_id" as hex text; "" when missing or of another type.
std::string IDOf(const mongo::Document& doc);

}  // namespace brimwell::testsupport
