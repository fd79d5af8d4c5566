// The collection model against the real server: each operation's result and
// its one log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/client.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/uri.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"

namespace brimwell::mongo {
namespace {

using testsupport::FromJSON;
using testsupport::JSONLines;
using testsupport::OutputCapture;
using Json = nlohmann::ordered_json;

// Opens a handle on the collection "items" before each test. The tests seed, count and list
// through db(), going round the model, so a fault in the model cannot hide itself in the checks.
class ModelTest : public testsupport::StoreTest {
 protected:
  // A fatal assertion in the base SetUp leaves only that function, so without the HasFatalFailure
  // check the rest would go on with a database that was not set up.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    conf_ = db().Conf();
    handle_ = testsupport::OpenQuietly(&conf_, "items");
    ASSERT_TRUE(handle_);
  }
  Model& model() { return handle_->GetClient(); }

  // Runs `op` and returns the single log line it wrote to either stream.
  template <typename Op>
  Json logLineOf(Op op) {
    // Stop comes before the checks so that their failure messages reach the real output. An EXPECT
    // that fails inside `op` prints into the capture instead; its text then counts as extra lines,
    // and the size check below prints it again.
    OutputCapture capture;
    op();
    capture.Stop();
    std::vector<Json> lines = JSONLines(capture.Stdout());
    std::vector<Json> errs = JSONLines(capture.Stderr());
    // Lines from standard output come first, so with output on both streams the front one is from
    // there. The size check has then failed already.
    lines.insert(lines.end(), errs.begin(), errs.end());
    EXPECT_EQ(lines.size(), 1u) << capture.Stdout() << capture.Stderr();
    // With no line at all the caller gets a null value. Indexing that yields null again, so the
    // caller's comparisons fail instead of crashing the test.
    return lines.empty() ? Json() : lines.front();
  }

  // Declared before handle_, which is opened with its address, so it is destroyed after that
  // member lets go of the handle.
  Conf conf_;
  std::shared_ptr<DocumentDBUseCase> handle_;
  context::Context ctx_ = context::Context::Background();
};

// The last argument of InsertOne is what the log line shows; the document itself is not rendered
// there. Here it leaves out "n", and the expected line has no "n" either.
TEST_F(ModelTest, InsertOneThenFindOne) {
  Document doc = FromJSON(R"({"_id": {"$oid": "65f0a1b2c3d4e5f601020304"}, "key": "a", "n": 1})");
  OutputCapture capture;
  errors::Error err = model().InsertOne(ctx_, doc, nlohmann::json{{"Key", "a"}, {"ID", "65f0a1b2c3d4e5f601020304"}});
  capture.Stop();
  ASSERT_FALSE(err) << err.Message();
  std::vector<Json> lines = JSONLines(capture.Stdout());
  ASSERT_EQ(lines.size(), 1u) << capture.Stdout();
  EXPECT_TRUE(capture.Stderr().empty()) << capture.Stderr();
  Json line = lines[0];
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the line, so this comparison checks their order
  // as well as their names.
  for (const auto& item : line.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "caller", "content", "duration", "level"}));
  EXPECT_TRUE(line["caller"].get<std::string>().starts_with("mongo/")) << line["caller"];
  // regex_match must cover the whole string: "12.3ms" passes, while "12ms" and "12.34ms" do not.
  EXPECT_TRUE(std::regex_match(line["duration"].get<std::string>(), std::regex(R"(\d+\.\dms)"))) << line["duration"];
  EXPECT_EQ(line["level"], "info");
  // The keys were given as Key, ID but are logged as ID, Key, because nlohmann::json sorts object
  // keys.
  EXPECT_EQ(line["content"], R"(mongo(items) - InsertOne - ok - [{"ID":"65f0a1b2c3d4e5f601020304","Key":"a"}])");

  Document found;
  line = logLineOf([&] {
    EXPECT_FALSE(model().FindOne(ctx_, FromJSON(R"({"_id": {"$oid": "65f0a1b2c3d4e5f601020304"}})"), &found));
  });
  // The log shows an object id as bare hex, while the document read back below still has it as a
  // real object id, printed with "$oid".
  EXPECT_EQ(line["content"], R"(mongo(items) - FindOne - ok - [{"_id":"65f0a1b2c3d4e5f601020304"}])");
  EXPECT_EQ(testsupport::RelaxedJSON(found), R"({ "_id" : { "$oid" : "65f0a1b2c3d4e5f601020304" }, "key" : "a", "n" : 1 })");
}

// A search that matches nothing is an error for the caller and in the log. The error is compared
// both as a value and by its text, since callers can test for the one and the log line carries the
// other.
TEST_F(ModelTest, MissesAreErrorsAtErrorLevel) {
  Document out;
  errors::Error err;
  Json line = logLineOf([&] { err = model().FindOne(ctx_, FromJSON(R"({"key": "nobody"})"), &out); });
  EXPECT_EQ(err, ErrNotFound);
  EXPECT_EQ(err.Message(), "mongo: no documents in result");
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["content"], R"(mongo(items) - FindOne - fail(mongo: no documents in result) - [{"key":"nobody"}])");

  // Two documents go into this call, and the line lists both in argument order: the filter, then
  // the update.
  line = logLineOf([&] {
    err = model().FindOneAndUpdate(ctx_, FromJSON(R"({"key": "nobody"})"), FromJSON(R"({"$set": {"n": 2}})"), &out);
  });
  EXPECT_EQ(err, ErrNotFound);
  EXPECT_EQ(line["content"],
            R"(mongo(items) - FindOneAndUpdate - fail(mongo: no documents in result) - [{"key":"nobody"},{"$set":{"n":2}}])");
  EXPECT_EQ(db().Count("items"), 0) << "no upsert";
}

TEST_F(ModelTest, FindSortsAndReturnsEmptyListOnNoMatch) {
  // Inserted as 2, 3, 1, so neither insertion order nor ascending order gives the expected 3, 2,
  // 1. The document with n 9 belongs to another group and would come first if the filter were
  // ignored.
  for (const char* doc : {R"({"g": "x", "n": 2})", R"({"g": "x", "n": 3})", R"({"g": "x", "n": 1})", R"({"g": "y", "n": 9})"}) {
    db().Insert("items", doc);
  }
  Document sort = FromJSON(R"({"n": -1})");
  std::vector<Document> out;
  Json line = logLineOf([&] { EXPECT_FALSE(model().Find(ctx_, FromJSON(R"({"g": "x"})"), &sort, &out)); });
  std::vector<int> ns;
  for (const Document& d : out) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "n"));
    // bson_iter_int32 does no conversion and gives 0 for a value of another type, so this also
    // checks that the numbers are still 32-bit integers.
    ns.push_back(bson_iter_int32(&it));
  }
  EXPECT_EQ(ns, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(line["content"], R"(mongo(items) - Find - ok - [{"g":"x"}])");

  // A leftover element makes the next check mean something: Find has to empty the list when
  // nothing matches, not just leave it alone or append to it. The null pointer passed there means
  // no sort.
  out.emplace_back();
  logLineOf([&] { EXPECT_FALSE(model().Find(ctx_, FromJSON(R"({"g": "z"})"), nullptr, &out)); });
  EXPECT_TRUE(out.empty());
}

TEST_F(ModelTest, FindOneAndUpdateReturnsTheUpdatedDocument) {
  db().Insert("items", R"({"key": "a", "n": 1})");
  Document out;
  Json line = logLineOf([&] {
    EXPECT_FALSE(model().FindOneAndUpdate(ctx_, FromJSON(R"({"key": "a"})"), FromJSON(R"({"$inc": {"n": 1}})"), &out));
  });
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, out.get(), "n"));
  // The stored n is 1 and the update adds 1, so 2 shows the document after the update; the state
  // before it would give 1. The read converts between number types, so the width the server picked
  // for the sum does not matter.
  EXPECT_EQ(bson_iter_as_int64(&it), 2);
  EXPECT_EQ(line["content"], R"(mongo(items) - FindOneAndUpdate - ok - [{"key":"a"},{"$inc":{"n":1}}])");
}

TEST_F(ModelTest, UpdateOneCountsMatchesAndUpserts) {
  db().Insert("items", R"({"key": "a", "n": 1})");
  struct Case {
    const char* filter;
    bool upsert;
    int64_t matched;
    int64_t countAfter;
  };
  // The rows share one collection and must run in this order. The second finds no "b" and creates
  // nothing; the third creates it, which counts as no match but raises the count to 2; the fourth
  // matches what the third made. That one already has n 5, so the result counts matched documents,
  // not changed ones.
  const Case cases[] = {
      {R"({"key": "a"})", false, 1, 1},
      {R"({"key": "b"})", false, 0, 1},
      {R"({"key": "b"})", true, 0, 2},
      {R"({"key": "b"})", true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + (c.upsert ? " upsert" : ""));
    // No row expects -1, so a result that was never assigned cannot pass.
    errors::Result<int64_t> matched = int64_t{-1};
    Json line = logLineOf([&] {
      matched = model().UpdateOne(ctx_, FromJSON(c.filter), FromJSON(R"({"$set": {"n": 5}})"), c.upsert);
    });
    ASSERT_TRUE(matched.ok()) << matched.error().Message();
    EXPECT_EQ(*matched, c.matched);
    EXPECT_EQ(db().Count("items"), c.countAfter);
    // Parsing and dumping takes the blank out of the filter, {"key": "a"} becoming {"key":"a"},
    // which is the compact form the log uses.
    EXPECT_EQ(line["content"], "mongo(items) - UpdateOne - ok - [" + Json::parse(c.filter).dump() +
                                   R"(,{"$set":{"n":5}}])");
  }
}

TEST_F(ModelTest, InsertManyIsOrderedAndLogsNoDocuments) {
  // The unique index has to exist before the inserts, since it is what makes the second "b" a
  // duplicate. Of a, b, c the first is stored, the second is rejected and the third is not tried.
  ASSERT_FALSE(handle_->PopulateIndex(ctx_, "key", 1, true));
  db().Insert("items", R"({"key": "b"})");
  std::vector<Document> docs;
  for (const char* key : {"a", "b", "c"}) docs.push_back(FromJSON(std::string(R"({"key": ")") + key + "\"}"));
  errors::Error err;
  Json line = logLineOf([&] { err = model().InsertMany(ctx_, docs); });
  EXPECT_TRUE(IsDuplicateKey(err)) << err.Message();
  EXPECT_EQ(line["level"], "error");
  // The error text is taken from the returned error, so the line and the caller must agree. No
  // list of documents follows it.
  EXPECT_EQ(line["content"], "mongo(items) - InsertMany - fail(" + err.Message() + ")");
  EXPECT_EQ(db().Count("items", R"({"key": "a"})"), 1);
  EXPECT_EQ(db().Count("items", R"({"key": "c"})"), 0) << "stops at the first rejected document";

  // Dropping the first two leaves only "c", which the failed call did not store, so this time the
  // insert succeeds.
  docs.erase(docs.begin(), docs.begin() + 2);
  line = logLineOf([&] { EXPECT_FALSE(model().InsertMany(ctx_, docs)); });
  EXPECT_EQ(line["content"], "mongo(items) - InsertMany - ok");
}

TEST_F(ModelTest, DeleteOneAndDeleteManyCount) {
  // Three equal documents: DeleteOne takes one, DeleteMany the remaining two, and the last
  // DeleteOne finds none, which is a count of 0 and not an error. DeleteOne logs its filter;
  // DeleteMany logs none.
  for (int i = 0; i < 3; ++i) db().Insert("items", R"({"g": "x"})");
  errors::Result<int64_t> n = int64_t{-1};
  Json line = logLineOf([&] { n = model().DeleteOne(ctx_, FromJSON(R"({"g": "x"})")); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(line["content"], R"(mongo(items) - DeleteOne - ok - [{"g":"x"}])");
  line = logLineOf([&] { n = model().DeleteMany(ctx_, FromJSON(R"({"g": "x"})")); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(line["content"], "mongo(items) - DeleteMany - ok");
  logLineOf([&] { n = model().DeleteOne(ctx_, FromJSON(R"({"g": "x"})")); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(ModelTest, BulkUpdateSendsOneOrderedCommandAndNamesWhatItCreated) {
  db().Insert("items", R"({"key": "a", "n": 1})");
  std::vector<UpdateStatement> statements;
  auto add = [&](const char* filter, const char* update, bool upsert) {
    statements.push_back({FromJSON(filter), FromJSON(update), upsert});
  };
  // One statement of each kind: "a" exists and is updated although upsert is set, "b" is created,
  // and "c" matches nothing and may not be created. Matched is therefore 1, as a created document
  // does not count as a match.
  add(R"({"key": "a"})", R"({"$set": {"n": 2}})", true);
  // $setOnInsert fixes the id of the new document, so the test can recognise it in Upserted.
  add(R"({"key": "b"})", R"({"$set": {"n": 3}, "$setOnInsert": {"_id": {"$oid": "65f0000000000000000000b1"}}})", true);
  add(R"({"key": "c"})", R"({"$set": {"n": 4}})", false);
  errors::Result<BulkUpdateResult> result = BulkUpdateResult{};
  Json line = logLineOf([&] { result = model().BulkUpdate(ctx_, statements); });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Matched, 1);
  // The position is the store's word (the test server says 0 for every
  // created document); the id tells which statement it was.
  ASSERT_EQ(result->Upserted.size(), 1u);
  ASSERT_TRUE(result->Upserted[0].ID);
  EXPECT_EQ(result->Upserted[0].ID->Hex(), "65f0000000000000000000b1");
  EXPECT_EQ(db().Count("items", R"({"key": "a", "n": 2})"), 1);
  EXPECT_EQ(db().Count("items", R"({"key": "c"})"), 0);
  EXPECT_EQ(line["content"],
            R"(mongo(items) - BulkUpdate - ok - [{"q":{"key":"a"},"u":{"$set":{"n":2}},"upsert":true},)"
            R"({"q":{"key":"b"},"u":{"$set":{"n":3},"$setOnInsert":{"_id":"65f0000000000000000000b1"}},"upsert":true},)"
            R"({"q":{"key":"c"},"u":{"$set":{"n":4}},"upsert":false}])");

  testsupport::OutputCapture quiet;
  auto none = model().BulkUpdate(ctx_, {});
  quiet.Stop();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(quiet.Stdout() + quiet.Stderr(), "") << "an empty list sends and logs nothing";
}

TEST_F(ModelTest, BulkDeleteRemovesWhatEachFilterMatchesInOneCommand) {
  for (const char* g : {"x", "x", "y", "z"}) db().Insert("items", std::string(R"({"g": ")") + g + R"("})");
  std::vector<Document> filters;
  // The first filter matches two documents and the second one, giving 3 and leaving only "z". A
  // limit of 0 in the logged command means every match; a limit of 1 would have removed just 2.
  filters.push_back(FromJSON(R"({"g": "x"})"));
  filters.push_back(FromJSON(R"({"g": "y"})"));
  errors::Result<int64_t> n = int64_t{-1};
  Json line = logLineOf([&] { n = model().BulkDelete(ctx_, filters); });
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(db().Count("items"), 1);
  EXPECT_EQ(line["content"], R"(mongo(items) - BulkDelete - ok - [{"q":{"g":"x"},"limit":0},{"q":{"g":"y"},"limit":0}])");
}

TEST_F(ModelTest, UniqueIndexRejectsDuplicates) {
  ASSERT_FALSE(handle_->PopulateMultiIndex(ctx_, {"tenant_id", "key"}, {1, 1}, true));
  ASSERT_FALSE(handle_->PopulateMultiIndex(ctx_, {"tenant_id", "key"}, {1, 1}, true)) << "same index again";
  auto indexes = db().Indexes("items");
  // The index name is built from the fields and their directions: tenant_id with 1 and key with 1
  // give tenant_id_1_key_1.
  auto named = std::find_if(indexes.begin(), indexes.end(), [](auto& i) { return i.first == "tenant_id_1_key_1"; });
  ASSERT_NE(named, indexes.end());
  EXPECT_NE(named->second.find(R"("unique" : true)"), std::string::npos) << named->second;

  Document doc = FromJSON(R"({"tenant_id": "t1", "key": "admin"})");
  OutputCapture quiet;
  EXPECT_FALSE(model().InsertOne(ctx_, doc, nlohmann::json::object()));
  // Uniqueness holds for the pair, not for each field: t1 with admin a second time is a duplicate,
  // while t2 with admin is accepted.
  errors::Error dup = model().InsertOne(ctx_, FromJSON(R"({"tenant_id": "t1", "key": "admin"})"), nlohmann::json::object());
  EXPECT_FALSE(model().InsertOne(ctx_, FromJSON(R"({"tenant_id": "t2", "key": "admin"})"), nlohmann::json::object()));
  quiet.Stop();
  EXPECT_TRUE(IsDuplicateKey(dup)) << dup.Message();
}

TEST_F(ModelTest, IndexOptions) {
  errors::Error err = handle_->PopulateIndex(ctx_, "created_at", -1, false);
  ASSERT_FALSE(err) << err.Message();
  std::map<std::string, std::string> definitions;
  for (auto& [name, definition] : db().Indexes("items")) definitions[name] = definition;
  // This has to be checked before the lookup below: operator[] would add an empty definition for a
  // missing index, and the search for "unique" in it would find nothing and pass.
  ASSERT_TRUE(definitions.count("created_at_-1")) << testing::PrintToString(definitions);
  EXPECT_EQ(definitions["created_at_-1"].find(R"("unique" : true)"), std::string::npos);

  err = handle_->PopulateTTLIndex(ctx_, "expire_at", 1, false, 3600);
  if (err) {
    // FerretDB 1.24 has no TTL indexes; its refusal names the option, which
    // shows that the request carried it.
    EXPECT_EQ(err.Message(), R"(mongo: create index: Index option "expireAfterSeconds" is not implemented yet)");
    return;
  }
  for (auto& [name, definition] : db().Indexes("items")) definitions[name] = definition;
  ASSERT_TRUE(definitions.count("expire_at_1")) << testing::PrintToString(definitions);
  EXPECT_NE(definitions["expire_at_1"].find(R"("expireAfterSeconds" : { "$numberInt" : "3600" })"), std::string::npos)
      << definitions["expire_at_1"];
}

TEST_F(ModelTest, UnrenderableDocumentsLeaveTheLineWithoutThem) {
  Json line = logLineOf([&] {
    // The byte 0xFF is not valid UTF-8, so the log argument cannot be written as JSON. The insert
    // still succeeds, as that argument is only for the log, and the line just ends after "ok".
    EXPECT_FALSE(model().InsertOne(ctx_, FromJSON(R"({"k": 1})"), nlohmann::json{{"Name", "\xff"}}));
  });
  EXPECT_EQ(line["content"], "mongo(items) - InsertOne - ok");
}

TEST(DocumentDB, RefusesBadSettingsWithoutLogging) {
  Conf noHost;
  noHost.Database = "x";
  Conf good = noHost;
  good.Host = "127.0.0.1";
  good.Port = 1;
  struct Case {
    const char* name;
    const Conf* conf;
    const char* collection;
    errors::Error want;
  };
  // The third row lacks both collection and host and expects the collection error, which fixes the
  // order of the two checks. Empty output shows that each refusal comes before the "connecting"
  // line.
  const Case cases[] = {
      {"no config", nullptr, "items", ErrConfigNil},
      {"no collection", &good, "", ErrCollectionRequired},
      {"no collection, no host", &noHost, "", ErrCollectionRequired},
      {"no host", &noHost, "items", ErrHostRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture capture;
    auto opened = NewDocumentDB(c.conf, c.collection);
    capture.Stop();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.want) << opened.error().Message();
    EXPECT_EQ(capture.Stdout() + capture.Stderr(), "");
  }
}

TEST(DocumentDB, LogsWhereItConnectsWithoutThePassword) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  Conf conf = db.Conf();
  ASSERT_TRUE(conf.User.empty()) << "test server with credentials: this test sets its own";
  conf.User = "k6";
  conf.Password = "s3cr3t-pa55";
  OutputCapture capture;
  // Whether the server accepts this login is left open. If opening fails, the error text joins the
  // searched output, so the password must be missing from the message as well as from both
  // streams.
  auto opened = NewDocumentDB(&conf, "tenants");
  capture.Stop();
  std::string all = capture.Stdout() + capture.Stderr() + (opened.ok() ? "" : opened.error().Message());
  EXPECT_EQ(all.find("s3cr3t-pa55"), std::string::npos) << all;
  std::vector<Json> lines = JSONLines(capture.Stdout());
  ASSERT_GE(lines.size(), 1u);
  // The password is replaced by five asterisks, each percent-encoded as %2A, so the length of the
  // real one does not show either.
  EXPECT_EQ(lines[0]["content"], "[DocumentDB] connecting to mongodb://k6:%2A%2A%2A%2A%2A@" + conf.Host + ":" +
                                     std::to_string(conf.Port) + " db=" + db.Name() + " coll=tenants");
}

TEST(DocumentDB, ConnectsAndSharesOneClientPerConnectionString) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  Conf conf = db.Conf();
  OutputCapture capture;
  auto tenants = NewDocumentDB(&conf, "tenants");
  auto roles = NewDocumentDB(&conf, "roles");
  capture.Stop();
  ASSERT_TRUE(tenants.ok()) << tenants.error().Message();
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  std::vector<Json> lines = JSONLines(capture.Stdout());
  // Two handles and four lines: opening the second one is logged too, although the connection
  // string is the same.
  ASSERT_EQ(lines.size(), 4u) << capture.Stdout();
  EXPECT_EQ(lines[0]["content"], "[DocumentDB] connecting to mongodb://" + conf.Host + ":" + std::to_string(conf.Port) +
                                     " db=" + db.Name() + " coll=tenants");
  EXPECT_EQ(lines[1]["content"], "[DocumentDB] connected");
  EXPECT_EQ((*roles)->GetClient().Collection(), "roles");

  auto uri = buildConnectionURI(conf);
  ASSERT_TRUE(uri.ok());
  auto first = Client::ForURI(context::Context::Background(), *uri, {});
  auto second = Client::ForURI(context::Context::Background(), *uri, {});
  ASSERT_TRUE(first.ok() && second.ok());
  // Compares the pointers, not the settings: asking twice for the same connection string has to
  // give the very same client object.
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace brimwell::mongo
