/*
 * Runs the permission store operations against a real database and checks what the calls return,
 * which documents they leave and what they log. Records come from perm() or, where the codec would
 * not write them, from raw JSON given to db(). Results are read back through repo and as raw
 * documents, since decoding alone can hide an absent key or a wrong type. Indexes exist only in
 * tests that call migrate() or build one themselves, and that has to come before the inserts they
 * are meant to refuse.
 */
#include "internal/model/permission/repository/permission_mongo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/repository.hpp"
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::Permission;
namespace enums = domain::enums;
using Strings = std::vector<std::string>;

// Leaves the ID and both times unset, so a test sees what the repository fills in unless it sets
// them itself.
Permission perm(std::string name, std::string parent = "", std::string methods = "", std::string path = "") {
  Permission p;
  p.Name = std::move(name);
  p.Parent = std::move(parent);
  p.HTTPMethods = std::move(methods);
  p.HTTPPath = std::move(path);
  p.Status = enums::StatusOpen;
  p.Type = enums::PermissionTypeBackendUser;
  return p;
}

// Keeps the order of the input, so comparing the result with a list checks the sort order too.
Strings names(const std::vector<Permission>& perms) {
  Strings out;
  for (const Permission& p : perms) out.push_back(p.Name);
  return out;
}

class PermissionRepositoryTest
    : public repotest::RepositoryFixture<permissionRepository, NewPermissionRepository,
                                         &permissionRepository::Index20260521001UP> {};

TEST_F(PermissionRepositoryTest, InsertCompletesTheRecordAndStoresItWhole) {
  // Read before the insert, to give CreateAt a lower bound without fixing the clock.
  const int64_t before = repotest::NowMillis();
  Permission category = perm("tenant");
  // An errors::Error is true when it holds a failure, so ASSERT_FALSE around a call means that the
  // call succeeded.
  ASSERT_FALSE(repo->Insert(ctx, category));
  EXPECT_FALSE(category.ID.IsZero());
  EXPECT_GE(category.CreateAt, before);
  // One clock reading serves both times when neither was given.
  EXPECT_EQ(category.UpdateAt, category.CreateAt);

  Permission leaf = perm("tenant.read", category.ID.Hex(), "GET", "/api/v1/tenants*");
  // This record brings its own ID and times, which Insert must keep: it fills only what is unset.
  leaf.ID = *objectid::ObjectID::FromHex("65a1b2c3d4e5f60718293a4b");
  leaf.CreateAt = 111;
  leaf.UpdateAt = 222;
  ASSERT_FALSE(repo->Insert(ctx, leaf));
  EXPECT_EQ(leaf.ID.Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(leaf.CreateAt, 111);

  // Sorted by name, "tenant" comes before "tenant.read": docs[0] is the category and docs[1] the
  // leaf.
  const auto docs = db().Documents("permissions", "{}", R"({"name": 1})");
  ASSERT_EQ(docs.size(), 2u);
  // The category has no parent, methods or path, and Insert leaves those keys out instead of
  // storing empty text. The comparison also fixes the order of the keys.
  EXPECT_EQ(testsupport::Keys(docs[0]), (Strings{"_id", "name", "status", "type", "create_at", "update_at"}));
  // Canonical JSON spells out number types, so a time stored as a 32-bit integer would fail here
  // even with the right value.
  EXPECT_EQ(testsupport::CanonicalJSON(docs[1]),
            R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "parent" : ")" + category.ID.Hex() +
                R"(", "name" : "tenant.read", "http_methods" : "GET", "http_path" : "/api/v1/tenants*", )"
                R"("status" : "open", "type" : "backend_user", "create_at" : { "$numberLong" : "111" }, )"
                R"("update_at" : { "$numberLong" : "222" } })");

  auto byID = repo->GetByID(ctx, leaf.ID.Hex());
  ASSERT_TRUE(byID.ok()) << byID.error().Message();
  // Whole records are compared, so each field has to survive the round trip. For the category
  // below, the keys left out have to decode to the same empty values.
  EXPECT_EQ(*byID, leaf);
  auto byName = repo->GetByName(ctx, "tenant");
  ASSERT_TRUE(byName.ok()) << byName.error().Message();
  EXPECT_EQ(*byName, category);
}

TEST_F(PermissionRepositoryTest, UniqueNameIndexMakesASecondInsertADuplicate) {
  // Without the index both inserts would succeed; the repository relies on the store to refuse a
  // taken name.
  ASSERT_FALSE(migrate());
  Permission first = perm("tenant");
  ASSERT_FALSE(repo->Insert(ctx, first));
  Permission second = perm("tenant");
  EXPECT_EQ(repo->Insert(ctx, second), domain::ErrPermissionDup);
  EXPECT_FALSE(second.ID.IsZero());  // filled before the store refused it
  EXPECT_EQ(db().Count("permissions"), 1);
}

TEST_F(PermissionRepositoryTest, UpsertByNameCreatesThenRewritesTheSevenKeys) {
  // No ID and no UpdateAt are given: the store side supplies the first and the call the second.
  Permission created = perm("tenant.read", "65a1b2c3d4e5f60718293a4b", "GET", "/api/v1/tenants");
  ASSERT_FALSE(repo->UpsertByName(ctx, created));
  // The call writes the time it used back into the record, which makes it the expected value for
  // both stored times below.
  ASSERT_NE(created.UpdateAt, 0);
  auto docs = db().Documents("permissions");
  ASSERT_EQ(docs.size(), 1u);
  const std::string storedID = repotest::IDOf(docs[0]);
  // An ObjectID is 12 bytes, hence 24 hex digits.
  EXPECT_EQ(storedID.size(), 24u);
  EXPECT_EQ(repotest::Int64Of(docs[0], "create_at"), created.UpdateAt);
  EXPECT_EQ(repotest::Int64Of(docs[0], "update_at"), created.UpdateAt);

  // Second pass: empty parent and path overwrite the stored ones; a given
  // UpdateAt is stored as it is; "_id" and "create_at" stay.
  Permission rewrite = perm("tenant.read", "", "GET,POST", "");
  rewrite.Status = enums::StatusClose;
  rewrite.UpdateAt = 5;
  ASSERT_FALSE(repo->UpsertByName(ctx, rewrite));
  EXPECT_EQ(rewrite.UpdateAt, 5);
  docs = db().Documents("permissions");
  // Still one document: the name alone decides which one is rewritten.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(repotest::IDOf(docs[0]), storedID);
  // The creation time of the first pass stays, even though update_at has now moved back to 5.
  EXPECT_EQ(repotest::Int64Of(docs[0], "create_at"), created.UpdateAt);
  EXPECT_EQ(repotest::Int64Of(docs[0], "update_at"), 5);
  auto stored = repo->GetByName(ctx, "tenant.read");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Parent, "");
  EXPECT_EQ(stored->HTTPMethods, "GET,POST");
  EXPECT_EQ(stored->HTTPPath, "");
  EXPECT_EQ(stored->Status, enums::StatusClose);
  // Read from the raw document, because stored->Parent is "" whether the key is absent or empty.
  // Insert leaves an empty parent out, while an upsert has to write it or the old parent would
  // remain.
  EXPECT_EQ(repotest::TextOf(docs[0], "parent"), std::optional<std::string>(""));  // stored, as empty text
}

TEST_F(PermissionRepositoryTest, UpsertManyByNameStoresWhatUpsertByNameStoresInOneRequest) {
  Permission single = perm("tenant");
  ASSERT_FALSE(repo->UpsertByName(ctx, single));
  // The document made by the single upsert is kept as the model for the bulk one: its id, its
  // create_at and its key order are compared below.
  const auto before = db().Documents("permissions");
  ASSERT_EQ(before.size(), 1u);

  // The first name is already stored and the second is new, so one call covers both the rewrite
  // and the creation.
  std::vector<Permission> many = {perm("tenant"), perm("tenant.read", repotest::IDOf(before[0]), "GET", "/t")};
  many[0].ID = objectid::ObjectID::New();  // the stored document keeps its own
  many[1].ID = *objectid::ObjectID::FromHex("65a1b2c3d4e5f60718293a4b");
  errors::Result<std::vector<bool>> created = std::vector<bool>{};
  // One log line stands for one request, however many records are passed. The result is declared
  // outside the lambda so that it can be checked after the capture.
  EXPECT_EQ(repotest::StoreLogs([&] { created = repo->UpsertManyByName(ctx, many); }).size(), 1u);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // One flag for each record, in input order: true where a document was created, false where one
  // was matched.
  EXPECT_EQ(*created, (std::vector<bool>{false, true}));
  EXPECT_NE(many[0].UpdateAt, 0);
  EXPECT_EQ(many[1].UpdateAt, many[0].UpdateAt) << "one time for the whole call";

  const auto docs = db().Documents("permissions", "{}", R"({"name": 1})");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(repotest::IDOf(docs[0]), repotest::IDOf(before[0]));
  EXPECT_EQ(repotest::Int64Of(docs[0], "create_at"), repotest::Int64Of(before[0], "create_at"));
  // A created document takes the ID given in the record, unlike the matched one above.
  EXPECT_EQ(repotest::IDOf(docs[1]), "65a1b2c3d4e5f60718293a4b");
  // A document the bulk upsert creates has the keys, order and types of one
  // that UpsertByName creates.
  EXPECT_EQ(testsupport::Keys(docs[1]), testsupport::Keys(before[0]));
  EXPECT_EQ(repotest::Int64Of(docs[1], "create_at"), many[1].UpdateAt);
  EXPECT_EQ(repotest::TextOf(docs[1], "parent"), std::optional<std::string>(repotest::IDOf(before[0])));
}

TEST_F(PermissionRepositoryTest, UpsertManyByNameStopsAtTheFirstFailingUpsert) {
  // A unique index on "http_path" makes an upsert fail although all the names differ. "a" takes
  // "/same", "b" then clashes with it, and "c" has a free path, so only stopping early can keep it
  // out.
  auto handle = mongo::NewDocumentDB(&db().Conf(), "permissions");
  ASSERT_TRUE(handle.ok());
  ASSERT_FALSE((*handle)->PopulateIndex(ctx, "http_path", 1, true));
  std::vector<Permission> many = {perm("a", "", "GET", "/same"), perm("b", "", "GET", "/same"),
                                  perm("c", "", "GET", "/other")};
  auto created = repo->UpsertManyByName(ctx, many);
  ASSERT_FALSE(created.ok());
  // What was stored before the failure stays; the call does not roll back.
  EXPECT_EQ(db().Count("permissions", R"({"name": "a"})"), 1);
  EXPECT_EQ(db().Count("permissions", R"({"name": {"$in": ["b", "c"]}})"), 0);
  // An empty list succeeds with an empty result and sends no request.
  std::vector<Permission> none;
  repotest::ExpectNoRequests({{"UpsertManyByName empty", [&] { EXPECT_TRUE(repo->UpsertManyByName(ctx, none)->empty()); }}});
}

TEST_F(PermissionRepositoryTest, UpdateStatusMatchesByIDAndAlwaysMovesUpdateAt) {
  Permission p = perm("tenant");
  // Insert keeps this given time, so a later clock reading is certain to be greater.
  p.UpdateAt = 1;
  ASSERT_FALSE(repo->Insert(ctx, p));

  ASSERT_FALSE(repo->UpdateStatus(ctx, p.ID.Hex(), enums::StatusOpen));  // unchanged status still matches
  auto stored = repo->GetByID(ctx, p.ID.Hex());
  ASSERT_TRUE(stored.ok());
  EXPECT_GT(stored->UpdateAt, 1);

  ASSERT_FALSE(repo->UpdateStatus(ctx, p.ID.Hex(), enums::StatusClose));
  EXPECT_EQ(repo->GetByID(ctx, p.ID.Hex())->Status, enums::StatusClose);
  // A well-formed but unknown ID reaches the store and matches nothing there.
  EXPECT_EQ(repo->UpdateStatus(ctx, objectid::ObjectID::New().Hex(), enums::StatusOpen),
            domain::ErrPermissionNotFound);
}

TEST_F(PermissionRepositoryTest, ListsInNameOrderAndByIDsOrNames) {
  // Stored as c, a, b, so the name order expected below cannot come from the insertion order.
  Permission c = perm("c"), a = perm("a"), b = perm("b");
  a.Status = enums::StatusClose;
  for (Permission* p : {&c, &a, &b}) ASSERT_FALSE(repo->Insert(ctx, *p));

  // No status given means no status filter: the closed "a" is listed with the open ones.
  auto all = repo->GetAll(ctx, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(*all), (Strings{"a", "b", "c"}));
  auto closed = repo->GetAll(ctx, enums::StatusClose);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(names(*closed), (Strings{"a"}));

  std::vector<repotest::LogLine> lines;
  lines = repotest::StoreLogs([&] {
    // One malformed ID, one stored and one unknown. The last two go into the query, and an ID
    // without a match is no error.
    auto byIDs = repo->GetByIDs(ctx, {"abc", b.ID.Hex(), objectid::ObjectID::New().Hex()});
    ASSERT_TRUE(byIDs.ok());
    EXPECT_EQ(names(*byIDs), (Strings{"b"}));
  });
  ASSERT_EQ(lines.size(), 1u);  // one query, for the ids that parse
  // The logged line carries the filter, so this shows that "abc" was dropped before the query.
  EXPECT_EQ(lines[0].content.find("abc"), std::string::npos) << lines[0].content;

  auto byNames = repo->GetByNames(ctx, {"c", "zz", "a"});
  ASSERT_TRUE(byNames.ok());
  // "zz" matches nothing and is skipped; the order of the two found is not checked.
  EXPECT_EQ(byNames->size(), 2u);
}

TEST_F(PermissionRepositoryTest, MalformedIDsAndEmptyListsSendNothing) {
  // A malformed ID gives the same not-found error as an unknown one, but without a request. The
  // longer ID below has 23 digits, one short of a valid ObjectID.
  repotest::ExpectNoRequests({
      {"GetByID", [&] { EXPECT_EQ(repo->GetByID(ctx, "abc").error(), domain::ErrPermissionNotFound); }},
      {"UpdateStatus",
       [&] { EXPECT_EQ(repo->UpdateStatus(ctx, "abc", enums::StatusOpen), domain::ErrPermissionNotFound); }},
      {"GetByIDs empty", [&] { EXPECT_TRUE(repo->GetByIDs(ctx, {})->empty()); }},
      {"GetByIDs malformed", [&] { EXPECT_TRUE(repo->GetByIDs(ctx, {"abc", "65a1b2c3d4e5f60718293a4"})->empty()); }},
      {"GetByNames empty", [&] { EXPECT_TRUE(repo->GetByNames(ctx, {})->empty()); }},
  });
}

TEST_F(PermissionRepositoryTest, LogsAHitAMissAndAFailure) {
  Permission p = perm("a");
  ASSERT_FALSE(repo->Insert(ctx, p));

  auto hit = repotest::StoreLogs([&] { EXPECT_TRUE(repo->GetByName(ctx, "a").ok()); });
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].level, "info");
  // The line holds the collection, the operation, the outcome and the filter as JSON.
  EXPECT_EQ(hit[0].content, R"(mongo(permissions) - FindOne - ok - [{"name":"a"}])");

  // A miss is logged at error level, though the caller gets the ordinary not-found error. The ID
  // is logged as plain hex, not in the "$oid" form.
  auto miss = repotest::StoreLogs([&] {
    EXPECT_EQ(repo->GetByID(ctx, "65a1b2c3d4e5f60718293a4b").error(), domain::ErrPermissionNotFound);
  });
  ASSERT_EQ(miss.size(), 1u);
  EXPECT_EQ(miss[0].level, "error");
  EXPECT_EQ(miss[0].content, R"(mongo(permissions) - FindOne - fail(mongo: no documents in result) - )"
                             R"([{"_id":"65a1b2c3d4e5f60718293a4b"}])");

  errors::Error failure;
  auto failed = repotest::StoreLogs([&] { failure = repo->GetByName(repotest::Canceled(), "a").error(); });
  EXPECT_TRUE(errors::Is(failure, context::ErrCanceled)) << failure.Message();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  // rfind from position 0 tests for a prefix; the failure's own text follows it and is not
  // compared.
  EXPECT_EQ(failed[0].content.rfind("mongo(permissions) - FindOne - fail(", 0), 0u) << failed[0].content;
}

TEST_F(PermissionRepositoryTest, StoreErrorsComeBackUnchanged) {
  // A canceled context makes the store request fail. The cancellation has to reach the caller and
  // must not turn into a not-found or duplicate error.
  const context::Context dead = repotest::Canceled();
  Permission p = perm("a");
  repotest::ExpectCanceled({
      {"Insert", [&] { return repo->Insert(dead, p); }},
      {"UpsertByName", [&] { return repo->UpsertByName(dead, p); }},
      {"UpdateStatus", [&] { return repo->UpdateStatus(dead, p.ID.Hex(), enums::StatusOpen); }},
      {"GetByID", [&] { return repo->GetByID(dead, p.ID.Hex()).error(); }},
      {"GetAll", [&] { return repo->GetAll(dead, std::nullopt).error(); }},
      {"GetByIDs", [&] { return repo->GetByIDs(dead, {p.ID.Hex()}).error(); }},
      {"GetByNames", [&] { return repo->GetByNames(dead, {"a"}).error(); }},
  });
}

TEST_F(PermissionRepositoryTest, StoredValueOfTheWrongTypeIsAnError) {
  // Inserted as raw JSON, because the codec writes the status as text.
  db().Insert("permissions", R"({"name": "odd", "status": 5})");
  auto one = repo->GetByName(ctx, "odd");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Message(), R"(permission: decode permission: key "status" holds int32, want string)");
  // One document that cannot be decoded fails the whole list; it is not skipped.
  EXPECT_FALSE(repo->GetAll(ctx, std::nullopt).ok());
}

TEST_F(PermissionRepositoryTest, IndexMigrationStopsAtTheFirstFailure) {
  // Two stored permissions with one name: the unique "name" index cannot be built.
  db().Insert("permissions", R"({"name": "twice"})");
  db().Insert("permissions", R"({"name": "twice"})");
  const errors::Error err = migrate();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mongo: create index: ", 0), 0u) << err.Message();
  // MongoDB creates the _id_ index with the collection, so a count of 1 means that the migration
  // added none.
  EXPECT_EQ(db().Indexes("permissions").size(), 1u) << "only _id_: nothing after the failed index";
}

}  // namespace
}  // namespace brimwell::permission::repository
