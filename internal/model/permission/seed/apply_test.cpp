// Apply and its steps against the real test server, through the real
// repositories. Store failures are forced with what a store really does: a
// unique index the test creates, or a connection that goes away.
#include "internal/model/permission/seed/apply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::permission::seed {
namespace {

// Reading stored documents back, bypassing the store layer: a missing key
// reads as empty text, -1 or false.
std::string text(const mongo::Document& doc, const char* key) { return testsupport::TextOf(doc, key).value_or(""); }
int64_t int64(const mongo::Document& doc, const char* key) { return testsupport::Int64Of(doc, key).value_or(-1); }
bool boolean(const mongo::Document& doc, const char* key) { return testsupport::BoolOf(doc, key).value_or(false); }
std::string idText(const mongo::Document& doc) { return testsupport::IDOf(doc); }

// `err` is `prefix` followed by the message of the error it wraps.
void expectWrapped(const errors::Error& err, const std::string& prefix) {
  // A failed ASSERT leaves this helper but not the calling test. The two guards keep the last line
  // from reading the message of a cause that is not there.
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.Unwrap()) << err.Message();
  // The cause supplies its own text, so the prefix is checked to the letter without spelling out
  // the store's wording in the tests.
  EXPECT_EQ(err.Message(), prefix + err.Unwrap().Message());
}

// Stored permissions by name.
std::map<std::string, const mongo::Document*> byName(const std::vector<mongo::Document>& docs) {
  // The map points into `docs`, so the caller has to keep that vector in a variable, unchanged,
  // for as long as it uses the map. Two documents of one name fold into one entry, the later one
  // winning, so the map's size does not reveal duplicates.
  std::map<std::string, const mongo::Document*> out;
  for (const mongo::Document& d : docs) out[text(d, "name")] = &d;
  return out;
}

// Fixture that points the three real repositories at the test database. Many tests count whole
// collections, so they depend on starting with an empty store.
class ApplyTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conf_ = db().Conf();
    perms_ = repository::NewPermissionRepository({&conf_});
    roles_ = repository::NewRoleRepository({&conf_});
    links_ = repository::NewRolePermissionRepository({&conf_});
    // One deadline covers the whole test, all its Apply calls together; contexts derived from this
    // one can shorten it but not extend it.
    std::tie(ctx_, cancel_) = context::WithTimeout(context::Context::Background(), std::chrono::seconds(30));
  }
  void TearDown() override {
    cancel_();
    StoreTest::TearDown();
  }

  // Shorthand for runs over the plain repositories. Tests that put a forwarding wrapper around one
  // of them call Apply themselves.
  errors::Result<Report> apply(std::vector<std::string> tenants, bool skipCatalog = false) {
    return Apply(ctx_, *perms_, *roles_, *links_, {std::move(tenants), skipCatalog});
  }

  // An index made through the store layer, as a deployment would have it.
  void index(const char* collection, std::vector<std::string> keys, bool unique) {
    auto handle = mongo::NewDocumentDB(&conf_, collection);
    ASSERT_TRUE(handle.ok()) << handle.error().Message();
    // One direction per key, all ascending.
    std::vector<int32_t> sorts(keys.size(), 1);
    // An Error is true when it holds a failure, so false means the index was built. The index has
    // to be in place before the writes it is meant to reject.
    ASSERT_FALSE((*handle)->PopulateMultiIndex(ctx_, keys, sorts, unique));
  }

  // A relay in front of the test server, and in *through the settings that
  // reach the server by way of it.
  std::unique_ptr<testsupport::Relay> relayToServer(mongo::Conf* through) {
    // The relay forwards to one address, so a host list would not fit it. EXPECT is used because
    // ASSERT returns without a value, which a function returning a pointer cannot do.
    EXPECT_EQ(conf_.Host.find(','), std::string::npos) << "needs a single-host test server";
    testsupport::StoreAddress server = testsupport::SharedStore();
    auto relay = std::make_unique<testsupport::Relay>(server.host, server.port);
    *through = conf_;
    through->Host = "127.0.0.1";
    through->Port = relay->Port();
    // With a replica set name the driver would learn the members' own addresses from the server
    // and connect to those, going around the relay, so that closing it would cut nothing off.
    through->ReplicaName.clear();
    return relay;
  }

  // The tenant is pasted into the JSON as it is, so it must hold no quotes or backslashes.
  std::vector<mongo::Document> rolesOf(const std::string& tenant) {
    return db().Documents("roles", R"({"tenant_id": ")" + tenant + R"("})");
  }

  // The repositories are built from this object's address. As the first member it is destroyed
  // after them.
  mongo::Conf conf_;
  std::shared_ptr<domain::repository::PermissionRepository> perms_;
  std::shared_ptr<domain::repository::RoleRepository> roles_;
  std::shared_ptr<domain::repository::RolePermissionRepository> links_;
  // Only a starting value; SetUp replaces it with the context that carries the deadline.
  context::Context ctx_ = context::Context::Background();
  context::CancelFunc cancel_;
};

// The steps share one store and build on each other, so their order matters: skipping the catalog
// succeeds in the fourth step because earlier ones stored it.
TEST_F(ApplyTest, ReportsAcrossRuns) {
  struct Step {
    const char* what;
    std::vector<std::string> tenants;
    bool skipCatalog;
    Report want;
  };
  // The numbers are catalog entries upserted, roles created and role links. The last counts the
  // links the roles should have, not the writes made: seeding t1 again creates no role and still
  // reports 42.
  const Step steps[] = {
      {"first run", {"t1"}, false, {26, 5, 42}},
      {"seeded again", {"t1"}, false, {26, 0, 42}},
      {"a second tenant", {"t2"}, false, {26, 5, 42}},
      {"catalog skipped", {"t1"}, true, {0, 0, 42}},
      {"no tenants", {}, false, {26, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto report = apply(step.tenants, step.skipCatalog);
    // Stops at the first failed step, as the later ones would start from a store they do not
    // expect.
    ASSERT_TRUE(report.ok()) << report.error().Message();
    EXPECT_EQ(*report, step.want);
  }
  // Four of the five steps wrote the catalog, yet it holds 26 documents and not 104, because
  // entries are matched by name.
  EXPECT_EQ(db().Count("permissions"), 26);
  for (const char* tenant : {"t1", "t2"}) {
    EXPECT_EQ(db().Count("roles", R"({"tenant_id": ")" + std::string(tenant) + R"("})"), 5) << tenant;
    EXPECT_EQ(db().Count("role_permissions", R"({"tenant_id": ")" + std::string(tenant) + R"("})"), 42) << tenant;
  }
}

// The catalog is written once per call, whatever the number of tenants, while the other two
// numbers add up over them: 2 x 5 roles and 2 x 42 links.
TEST_F(ApplyTest, TwoTenantsInOneCall) {
  auto report = apply({"t1", "t2"});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(*report, (Report{26, 10, 84}));
}

TEST_F(ApplyTest, StoresTheCatalogWithParentsLinkedByID) {
  auto report = apply({"t1"});
  ASSERT_TRUE(report.ok()) << report.error().Message();

  // The expected fields come from the same catalog the seed loads, so editing an entry's path or
  // methods needs no change here.
  auto entries = LoadCatalog();
  ASSERT_TRUE(entries.ok());
  const auto docs = db().Documents("permissions");
  const auto stored = byName(docs);
  // Ends the test before the loop, whose at() calls would throw on a name that was not stored.
  ASSERT_EQ(stored.size(), entries->size());
  std::set<int64_t> updateTimes;
  for (const CatalogEntry& e : *entries) {
    SCOPED_TRACE(e.Name);
    const mongo::Document& d = *stored.at(e.Name);
    // A catalog entry names its parent, but the stored document holds the parent's id as hex text.
    // For a root, an absent field and an empty one both pass, as text() reads either as empty.
    const std::string wantParent = e.Parent.empty() ? "" : idText(*stored.at(e.Parent));
    EXPECT_EQ(text(d, "parent"), wantParent);
    EXPECT_EQ(text(d, "http_methods"), e.HTTPMethods);
    EXPECT_EQ(text(d, "http_path"), e.HTTPPath);
    EXPECT_EQ(text(d, "status"), "open");
    EXPECT_EQ(text(d, "type"), "backend_user");
    updateTimes.insert(int64(d, "update_at"));
  }
  EXPECT_EQ(updateTimes.size(), 1u) << "every catalog write of one call carries one time stamp";

  for (const mongo::Document& role : rolesOf("t1")) {
    EXPECT_TRUE(boolean(role, "is_system"));
    EXPECT_EQ(text(role, "status"), "open");
  }
  // tenant_admin's links point at the permissions its definition resolves to.
  const auto admin = db().Documents("roles", R"({"tenant_id": "t1", "key": "tenant_admin"})");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(text(admin[0], "display_name"), "Tenant Admin");
  std::set<std::string> linked;
  for (const mongo::Document& link :
       db().Documents("role_permissions", R"({"tenant_id": "t1", "role_id": ")" + idText(admin[0]) + R"("})")) {
    linked.insert(text(link, "permission_id"));
  }
  // The eleven names are written out instead of being resolved from the role's definition, so a
  // mistake in how the seed resolves definitions cannot hide in the expectation as well.
  std::set<std::string> want;
  for (const char* name : {"member.admin.list", "member.admin.read", "member.admin.status", "member.admin.update",
                           "member.info.management", "permission.assign.write", "permission.mapping.write",
                           "permission.policy.reload", "permission.role.management", "permission.role.read",
                           "permission.role.write"}) {
    want.insert(idText(*stored.at(name)));
  }
  EXPECT_EQ(linked, want);
}

// A second run treats the two kinds of data differently: permissions are brought back to what the
// catalog says, while a stored system role keeps the name and status it was given.
TEST_F(ApplyTest, RerunRestoresPermissionsAndKeepsRoles) {
  ASSERT_TRUE(apply({"t1"}).ok());
  // Held in a variable because beforeByName points into it until the end of the test.
  const auto before = db().Documents("permissions");
  const auto beforeByName = byName(before);
  const std::string closedID = idText(*beforeByName.at("member.admin.list"));
  const std::string changedID = idText(*beforeByName.at("tenant.write"));
  const auto linksBefore = db().Documents("role_permissions");

  // What the service may have done meanwhile: a permission closed, another
  // rebound and retyped, a system role renamed and closed.
  auto closedDoc = db().Documents("permissions", R"({"name": "member.admin.list"})");
  auto changedDoc = db().Documents("permissions", R"({"name": "tenant.write"})");
  auto adminDoc = db().Documents("roles", R"({"tenant_id": "t1", "key": "tenant_admin"})");
  ASSERT_EQ(closedDoc.size(), 1u);
  ASSERT_EQ(changedDoc.size(), 1u);
  ASSERT_EQ(adminDoc.size(), 1u);
  auto replace = [&](const char* collection, const std::string& oldID, const std::string& json) {
    // The test support writes by insert only, so the changed document takes
    // the old one's id after the old one is gone.
    auto handle = mongo::NewDocumentDB(&conf_, collection);
    // A failure here leaves the lambda and not the test, which then goes on with the old document
    // still in place.
    ASSERT_TRUE(handle.ok());
    const mongo::Document filter = testsupport::FromJSON(R"({"_id": {"$oid": ")" + oldID + R"("}})");
    ASSERT_TRUE((*handle)->GetClient().DeleteOne(ctx_, filter).ok());
    db().Insert(collection, json);
  };
  // The new document also lacks a parent, so the rerun has to restore that along with the status.
  // Keeping the id matters, since role links refer to permissions by it.
  replace("permissions", closedID,
          R"({"_id": {"$oid": ")" + closedID +
              R"("}, "name": "member.admin.list", "http_methods": "GET", "http_path": "/api/v1/members",
                 "status": "close", "type": "backend_user", "create_at": {"$numberLong": "1"}, "update_at": {"$numberLong": "1"}})");
  // Changes methods, path and type but leaves the status open, to show that the rerun resets the
  // binding of a permission that was not closed too.
  replace("permissions", changedID,
          R"({"_id": {"$oid": ")" + changedID +
              R"("}, "name": "tenant.write", "http_methods": "GET", "http_path": "/elsewhere",
                 "status": "open", "type": "frontend_user", "create_at": {"$numberLong": "1"}, "update_at": {"$numberLong": "1"}})");
  const std::string adminID = idText(adminDoc[0]);
  replace("roles", adminID,
          R"({"_id": {"$oid": ")" + adminID +
              R"("}, "tenant_id": "t1", "key": "tenant_admin", "display_name": "Admins, renamed", "status": "close",
                 "is_system": true, "create_at": {"$numberLong": "1"}, "update_at": {"$numberLong": "1"}})");

  auto report = apply({"t1"});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  // No role is created, as the closed and renamed tenant_admin still counts as present under its
  // key.
  EXPECT_EQ(*report, (Report{26, 0, 42}));

  const auto after = db().Documents("permissions");
  const auto afterByName = byName(after);
  const mongo::Document& restored = *afterByName.at("member.admin.list");
  // The upsert changed the document in place; a new id would have left the role links pointing at
  // nothing.
  EXPECT_EQ(idText(restored), closedID);
  EXPECT_EQ(text(restored, "status"), "open");
  EXPECT_EQ(text(restored, "parent"), idText(*afterByName.at("member.info.management")));
  const mongo::Document& rebound = *afterByName.at("tenant.write");
  EXPECT_EQ(text(rebound, "http_methods"), "POST|PATCH|DELETE");
  EXPECT_EQ(text(rebound, "http_path"), "/api/v1/tenants*");
  EXPECT_EQ(text(rebound, "type"), "backend_user");
  // Untouched permissions keep their ids and creation times.
  for (const auto& [name, doc] : beforeByName) {
    EXPECT_EQ(idText(*afterByName.at(name)), idText(*doc)) << name;
    // The two replaced documents were inserted with a creation time of 1, so comparing them with
    // their earlier state would fail for a reason that is not the seed's doing.
    if (name != "member.admin.list" && name != "tenant.write") {
      EXPECT_EQ(int64(*afterByName.at(name), "create_at"), int64(*doc, "create_at")) << name;
    }
  }

  const auto admin = db().Documents("roles", R"({"tenant_id": "t1", "key": "tenant_admin"})");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(text(admin[0], "display_name"), "Admins, renamed");
  EXPECT_EQ(text(admin[0], "status"), "close");

  // The links already were the resolved set: the very same records stay.
  const auto linksAfter = db().Documents("role_permissions");
  // Whole documents are compared, not just role and permission pairs, so links deleted and written
  // again under new ids would show up as a difference.
  std::set<std::string> kept, now;
  for (const auto& l : linksBefore) kept.insert(testsupport::CanonicalJSON(l));
  for (const auto& l : linksAfter) now.insert(testsupport::CanonicalJSON(l));
  EXPECT_EQ(now, kept);
}

// With an empty store and the catalog skipped, tenant_owner is the first role to be resolved and
// member.info.management the first name it cannot find. Resolving comes before writing, so nothing
// is left to undo.
TEST_F(ApplyTest, SkippedCatalogThatIsNotStoredFailsTheFirstRoleBeforeAnyWrite) {
  auto report = apply({"t1"}, /*skipCatalog=*/true);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().Message(),
            "permission seed: catalog missing \"member.info.management\" for role tenant_owner");
  EXPECT_EQ(rolesOf("t1").size(), 0u) << "no role is created without its links";
  EXPECT_EQ(db().Count("role_permissions"), 0);
  EXPECT_EQ(db().Count("permissions"), 0);
}

// Calls the catalog step directly, as Apply loads the catalog itself and leaves no way to pass in
// entries of one's own.
TEST_F(ApplyTest, UpsertCatalogLinksStoredParentsAndStopsAtAnUnknownOne) {
  // Not among the entries passed in, so the step can find this parent only among the permissions
  // already stored.
  db().Insert("permissions", R"({"name": "outside.root", "status": "open", "type": "backend_user"})");
  CatalogEntry linked;
  linked.Name = "child.of.outside";
  linked.Parent = "outside.root";
  CatalogEntry orphan;
  orphan.Name = "child.of.nothing";
  orphan.Parent = "no.such.parent";
  Report report;
  errors::Error err = upsertCatalog(ctx_, *perms_, {linked, orphan}, report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(permission seed: parent "no.such.parent" for "child.of.nothing" not found)");
  // Both entries count although the call fails: the orphan had been stored by the time its parent
  // turned out to be unknown.
  EXPECT_EQ(report.CatalogUpserted, 2);

  const auto docs = db().Documents("permissions");
  const auto stored = byName(docs);
  // The root inserted above and the two entries; the failure takes none of them back.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(text(*stored.at("child.of.outside"), "parent"), idText(*stored.at("outside.root")));
  // The orphan stays behind as a root. A missing parent is reported through the error and not by a
  // mark on the document.
  EXPECT_EQ(text(*stored.at("child.of.nothing"), "parent"), "");
  // The entries set nothing but a name and a parent, so the status and type come from the seed.
  EXPECT_EQ(text(*stored.at("child.of.nothing"), "status"), "open");
  EXPECT_EQ(text(*stored.at("child.of.nothing"), "type"), "backend_user");
}

TEST_F(ApplyTest, UpsertFailureIsWrapped) {
  // Every catalog entry has the same type, so a unique index on it rejects
  // the second write.
  index("permissions", {"type"}, true);
  auto report = apply({"t1"});
  ASSERT_FALSE(report.ok());
  // The message names the entry that was refused, the second one, and not the batch as a whole.
  expectWrapped(report.error(), "permission seed: upsert member.basic.info: ");
  // The kind of failure must survive the wrapping, so that callers can still tell a duplicate key
  // from a lost connection.
  EXPECT_TRUE(mongo::IsDuplicateKey(report.error()));
  EXPECT_EQ(db().Count("roles"), 0);
}

// Forwards to `inner`. Its first read of all permissions leaves out the one
// named `hidden`, as if someone else had written it just after the read; and
// once `reads` reads have gone through, it runs `afterRead`.
class RacedReads final : public domain::repository::PermissionRepository {
 public:
  // `reads` counts GetAll calls: 2 runs the hook right after the second. With 0 the first call
  // already takes the counter to -1, past the value that is tested for, so the hook does not run.
  RacedReads(domain::repository::PermissionRepository& inner, std::string hidden, int reads,
             std::function<void()> afterRead)
      : inner_(inner), hidden_(std::move(hidden)), left_(reads), afterRead_(std::move(afterRead)) {}
  errors::Result<std::vector<domain::entity::Permission>> GetAll(
      const context::Context& ctx, const std::optional<domain::enums::Status>& status) override {
    auto all = inner_.GetAll(ctx, status);
    // The flag is set only after a read that succeeded, so a failed first read does not use up the
    // hiding.
    if (all.ok() && !hid_) {
      std::erase_if(*all, [&](const domain::entity::Permission& p) { return p.Name == hidden_; });
      hid_ = true;
    }
    // Failed reads count as well. The inner call has already returned here, so a hook that cuts
    // the connection does not spoil the result being handed back.
    if (--left_ == 0 && afterRead_) afterRead_();
    return all;
  }
  // From here on the calls pass straight through. The hidden permission is missing from one GetAll
  // alone; a lookup by id or name still finds it.
  errors::Result<domain::entity::Permission> GetByID(const context::Context& ctx, const std::string& id) override {
    return inner_.GetByID(ctx, id);
  }
  errors::Result<std::vector<domain::entity::Permission>> GetByIDs(const context::Context& ctx,
                                                                   const std::vector<std::string>& ids) override {
    return inner_.GetByIDs(ctx, ids);
  }
  errors::Result<domain::entity::Permission> GetByName(const context::Context& ctx, const std::string& name) override {
    return inner_.GetByName(ctx, name);
  }
  errors::Result<std::vector<domain::entity::Permission>> GetByNames(const context::Context& ctx,
                                                                     const std::vector<std::string>& names) override {
    return inner_.GetByNames(ctx, names);
  }
  errors::Error Insert(const context::Context& ctx, domain::entity::Permission& p) override {
    return inner_.Insert(ctx, p);
  }
  errors::Error UpdateStatus(const context::Context& ctx, const std::string& id,
                             const domain::enums::Status& status) override {
    return inner_.UpdateStatus(ctx, id, status);
  }
  errors::Error UpsertByName(const context::Context& ctx, domain::entity::Permission& p) override {
    return inner_.UpsertByName(ctx, p);
  }
  errors::Result<std::vector<bool>> UpsertManyByName(const context::Context& ctx,
                                                     std::vector<domain::entity::Permission>& perms) override {
    return inner_.UpsertManyByName(ctx, perms);
  }
  errors::Error SetParent(const context::Context& ctx, const std::string& id, const std::string& parent) override {
    return inner_.SetParent(ctx, id, parent);
  }
  errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override {
    return inner_.DeleteByIDs(ctx, ids);
  }

 private:
  // Held by reference, so the wrapped repository must outlive this object.
  domain::repository::PermissionRepository& inner_;
  std::string hidden_;
  bool hid_ = false;
  int left_;
  std::function<void()> afterRead_;
};

// A root another writer stored between the seed's read and its upsert.
const char kRacedRoot[] = R"({"_id": {"$oid": "65f0000000000000000000aa"}, "name": "member.info.management",
                              "status": "open", "type": "backend_user"})";

// The first read misses the root, so the seed takes it for new, while the upsert by name meets the
// stored document and leaves it its own id. The children must end up under that id and not under
// one the seed had in mind for a new root.
TEST_F(ApplyTest, PermissionWrittenMeanwhileGetsItsChildrenRelinked) {
  db().Insert("permissions", kRacedRoot);
  // No hook is needed here, hence a count of 0 and no function.
  RacedReads raced(*perms_, "member.info.management", 0, nullptr);
  auto report = Apply(ctx_, raced, *roles_, *links_, {{"t1"}, false});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(*report, (Report{26, 5, 42}));

  const auto docs = db().Documents("permissions");
  const auto stored = byName(docs);
  // Counts the documents and not the map, in which a second member.info.management would have
  // vanished behind the first.
  ASSERT_EQ(docs.size(), 26u);
  EXPECT_EQ(idText(*stored.at("member.info.management")), "65f0000000000000000000aa");
  auto entries = LoadCatalog();
  ASSERT_TRUE(entries.ok());
  for (const CatalogEntry& e : *entries) {
    if (!e.Parent.empty()) {
      EXPECT_EQ(text(*stored.at(e.Name), "parent"), idText(*stored.at(e.Parent))) << e.Name;
    }
  }
  // The roles were resolved over the relinked tree.
  const auto owner = db().Documents("roles", R"({"tenant_id": "t1", "key": "tenant_owner"})");
  ASSERT_EQ(owner.size(), 1u);
  // The full number of links for tenant_owner. Had the children kept a parent id that no document
  // carries, resolving the role down the tree would have missed them.
  EXPECT_EQ(db().Count("role_permissions", R"({"role_id": ")" + idText(owner[0]) + R"("})"), 17);
}

TEST_F(ApplyTest, LinkParentFailureIsWrapped) {
  // As above, with the permission repository reaching the server through a
  // relay that is closed right after the second read, so the relinking
  // write finds the server gone.
  db().Insert("permissions", kRacedRoot);
  // Only the permission repository gets these settings. Roles and links keep their direct
  // connection, as does db(), so the counts below still work once the relay is closed.
  mongo::Conf through;
  auto relay = relayToServer(&through);
  auto perms = repository::NewPermissionRepository({&through});
  // The first read comes before the upserts and the second after them. Closing at 2 therefore lets
  // every upsert through and hits the write that corrects a parent; closing at 1 would fail the
  // upsert instead.
  RacedReads raced(*perms, "member.info.management", 2, [&] { relay->Close(); });

  // The failing write waits for a server until the deadline: ample, so that
  // a loaded machine gets through the steps before it.
  auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
  auto report = Apply(ctx, raced, *roles_, *links_, {{"t1"}, false});
  cancel();
  ASSERT_FALSE(report.ok());
  // The entry named is a child of the hidden root and the first whose parent needs correcting.
  expectWrapped(report.error(), "permission seed: link parent member.basic.info: ");
  // The catalog is finished before any tenant is touched, so a failure in it leaves no roles.
  EXPECT_EQ(db().Count("roles"), 0);
}

// is_system holds a number where the role expects a boolean. The read has to fail as a whole: if
// the document were skipped, tenant_owner would look absent and the seed would create a second
// one.
TEST_F(ApplyTest, StoredRoleThatDoesNotDecodeStopsTheSeedAndIsNotCreatedAgain) {
  db().Insert("roles", R"({"tenant_id": "t1", "key": "tenant_owner", "display_name": "Tenant Owner",
                           "status": "open", "is_system": 1})");
  auto report = apply({"t1"});
  ASSERT_FALSE(report.ok());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The prefix is the one ReadTenantState puts on a failed ListByKeys; the rest is
  // the decoder's own text.
  EXPECT_EQ(report.error().Message().rfind("permission seed: tenant=t1 read roles: ", 0), 0u)
      << report.error().Message();
  // The one role is the document inserted above.
  EXPECT_EQ(db().Count("roles"), 1);
  EXPECT_EQ(db().Count("role_permissions"), 0);
}

// The insert is refused although t1 has no tenant_owner of its own. With no stored role of the
// tenant to use in its place, the duplicate cannot be settled and is returned as an error.
TEST_F(ApplyTest, RoleInsertFailureIsWrapped) {
  // Keys unique across tenants: another tenant's owner role blocks this one's.
  db().Insert("roles", R"({"tenant_id": "other", "key": "tenant_owner", "status": "open", "is_system": true})");
  index("roles", {"key"}, true);
  auto report = apply({"t1"});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().Message(),
            "permission seed: tenant=t1 create role tenant_owner: permission: duplicate role key in tenant");
  // The sentinel is found through the wrapping, so a caller need not look at the message.
  EXPECT_TRUE(errors::Is(report.error(), domain::ErrRoleDuplicate));
  EXPECT_EQ(rolesOf("t1").size(), 0u);
  EXPECT_EQ(db().Count("role_permissions", R"({"tenant_id": "t1"})"), 0) << "the links written for the roles go again";
}

// Forwards to `inner`; runs `before` once, before the first bulk insert.
class BeforeInsertMany final : public domain::repository::RoleRepository {
 public:
  BeforeInsertMany(domain::repository::RoleRepository& inner, std::function<void()> before)
      : inner_(inner), before_(std::move(before)) {}
  // Only InsertMany runs the hook; the single Insert and the other calls are passed on unchanged.
  errors::Error Delete(const context::Context& ctx, const std::string& t, const std::string& id) override {
    return inner_.Delete(ctx, t, id);
  }
  errors::Result<domain::entity::Role> GetByID(const context::Context& ctx, const std::string& t,
                                               const std::string& id) override {
    return inner_.GetByID(ctx, t, id);
  }
  errors::Result<domain::entity::Role> GetByKey(const context::Context& ctx, const std::string& t,
                                                const std::string& key) override {
    return inner_.GetByKey(ctx, t, key);
  }
  errors::Error Insert(const context::Context& ctx, domain::entity::Role& role) override {
    return inner_.Insert(ctx, role);
  }
  errors::Error InsertMany(const context::Context& ctx, std::vector<domain::entity::Role>& roles) override {
    // The member is emptied before the function runs, so a second bulk insert, such as a retry
    // after a duplicate, does not store the rival's documents again.
    if (before_) std::exchange(before_, nullptr)();
    return inner_.InsertMany(ctx, roles);
  }
  errors::Result<std::vector<domain::entity::Role>> ListByKeys(const context::Context& ctx, const std::string& t,
                                                               const std::vector<std::string>& keys) override {
    return inner_.ListByKeys(ctx, t, keys);
  }
  errors::Result<std::vector<domain::entity::Role>> ListByTenant(const context::Context& ctx,
                                                                 const std::string& t) override {
    return inner_.ListByTenant(ctx, t);
  }
  errors::Result<std::vector<domain::entity::Role>> ListByTenantAndIDs(const context::Context& ctx, const std::string& t,
                                                                       const std::vector<std::string>& ids) override {
    return inner_.ListByTenantAndIDs(ctx, t, ids);
  }
  errors::Result<domain::entity::Role> Update(const context::Context& ctx, const std::string& t, const std::string& id,
                                              const std::optional<domain::repository::RoleUpdate>& update) override {
    return inner_.Update(ctx, t, id, update);
  }

 private:
  domain::repository::RoleRepository& inner_;
  std::function<void()> before_;
};

// The seed reads no tenant_admin, writes links for one of its own, and then has its insert
// refused. It must take over the stored role, bring that role's links in line and remove those
// written under the id that lost.
TEST_F(ApplyTest, RoleThatAnotherWriterCreatedMeanwhileIsUsedWithItsLinksSynced) {
  // Without this index the store would accept both tenant_admin documents and there would be no
  // conflict to settle.
  index("roles", {"tenant_id", "key"}, true);
  const std::string winner = "65f0000000000000000000c1";
  // Another writer creates tenant_admin, with one link of its own choosing,
  // between the seed's read and its insert.
  BeforeInsertMany racing(*roles_, [&] {
    db().Insert("roles", R"({"_id": {"$oid": ")" + winner + R"("}, "tenant_id": "t1", "key": "tenant_admin",
                             "display_name": "Theirs", "status": "open", "is_system": true})");
    // This link points at a permission that is not in the catalog, so it is one the seed has to
    // remove: the role must end with its 11 resolved links and not 12.
    db().Insert("role_permissions", R"({"tenant_id": "t1", "role_id": ")" + winner +
                                        R"(", "permission_id": "65f0000000000000000000ff"})");
  });
  auto report = Apply(ctx_, *perms_, racing, *links_, {{"t1"}, false});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  // Four roles and not five, as the one taken over was not created by this run. Its links still
  // count, so the last number stays at 42.
  EXPECT_EQ(*report, (Report{26, 4, 42}));

  const auto roles = rolesOf("t1");
  ASSERT_EQ(roles.size(), 5u);
  std::map<std::string, std::string> idByKey;
  for (const auto& role : roles) idByKey[text(role, "key")] = idText(role);
  EXPECT_EQ(idByKey.at("tenant_admin"), winner);
  // The counts add up to the 42 links of a tenant: 17 + 11 + 5 + 4 + 5.
  const std::map<std::string, int> want = {
      {"tenant_owner", 17}, {"tenant_admin", 11}, {"member_manager", 5}, {"member", 4}, {"viewer", 5}};
  for (const auto& [key, count] : want) {
    EXPECT_EQ(db().Count("role_permissions", R"({"role_id": ")" + idByKey.at(key) + R"("})"), count) << key;
  }
  // The roles above already account for all 42, so one more link in the tenant would belong to a
  // role that does not exist.
  EXPECT_EQ(db().Count("role_permissions", R"({"tenant_id": "t1"})"), 42) << "no link is left for the role that lost";
}

// Forwards to `inner`; runs `afterRead` once the tenant's links were read.
class AfterLinkRead final : public domain::repository::RolePermissionRepository {
 public:
  // The function must not be empty: it is called without a check, and an empty std::function
  // throws.
  AfterLinkRead(domain::repository::RolePermissionRepository& inner, std::function<void()> afterRead)
      : inner_(inner), afterRead_(std::move(afterRead)) {}
  errors::Error BulkInsert(const context::Context& ctx, std::vector<domain::entity::RolePermission>& rps) override {
    return inner_.BulkInsert(ctx, rps);
  }
  errors::Result<int64_t> DeleteByPermission(const context::Context& ctx, const std::string& id) override {
    return inner_.DeleteByPermission(ctx, id);
  }
  errors::Error DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                             const std::string& roleID) override {
    return inner_.DeleteByRole(ctx, tenantID, roleID);
  }
  errors::Result<int64_t> DeleteByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override {
    return inner_.DeleteByIDs(ctx, ids);
  }
  errors::Error Insert(const context::Context& ctx, domain::entity::RolePermission& rp) override {
    return inner_.Insert(ctx, rp);
  }
  errors::Error PruneLinks(const context::Context& ctx, const std::string& tenantID,
                           const std::vector<domain::repository::LinkPrune>& prunes) override {
    return inner_.PruneLinks(ctx, tenantID, prunes);
  }
  errors::Result<std::vector<domain::entity::RolePermission>> ListByRole(const context::Context& ctx,
                                                                         const std::string& tenantID,
                                                                         const std::string& roleID) override {
    return inner_.ListByRole(ctx, tenantID, roleID);
  }
  errors::Result<std::vector<domain::entity::RolePermission>> ListByRoles(
      const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& roleIDs) override {
    return inner_.ListByRoles(ctx, tenantID, roleIDs);
  }
  errors::Result<std::vector<domain::entity::RolePermission>> ListByTenant(const context::Context& ctx,
                                                                           const std::string& tenantID) override {
    // The result is in hand before the hook runs, so closing the relay there leaves this read
    // intact and strikes the next request on links.
    auto links = inner_.ListByTenant(ctx, tenantID);
    // Runs after each read of a tenant's links, failed ones included, and not just once as in
    // BeforeInsertMany.
    afterRead_();
    return links;
  }
  errors::Error SetForRole(const context::Context& ctx, const std::string& tenantID, const std::string& roleID,
                           const std::vector<std::string>& ids) override {
    return inner_.SetForRole(ctx, tenantID, roleID, ids);
  }
  errors::Error SyncForRole(const context::Context& ctx, const std::string& tenantID, const std::string& roleID,
                            const std::vector<std::string>& ids) override {
    return inner_.SyncForRole(ctx, tenantID, roleID, ids);
  }

 private:
  domain::repository::RolePermissionRepository& inner_;
  std::function<void()> afterRead_;
};

// The same outage at two moments. Neither case leaves a role or a link for t1, so the second
// starts with the tenant as empty as the first did; the catalog stored by the first is simply
// upserted again.
TEST_F(ApplyTest, LinkReadAndLinkWriteFailuresAreWrapped) {
  struct Case {
    const char* name;
    bool closeBeforeRead;  // else right after the read
    const char* prefix;
  } cases[] = {
      {"read", true, "permission seed: tenant=t1 read role links: "},
      {"write", false, "permission seed: tenant=t1 set role perms tenant_owner: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mongo::Conf through;
    // Each case needs a relay of its own, as the one before it ends up closed.
    auto relay = relayToServer(&through);
    auto links = repository::NewRolePermissionRepository({&through});
    if (c.closeBeforeRead) relay->Close();
    // In the read case the relay is already closed when the hook closes it again, so Close has to
    // bear a second call.
    AfterLinkRead closing(*links, [&] { relay->Close(); });

    // As above: ample time for the steps before the failing request.
    auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
    auto report = Apply(ctx, *perms_, *roles_, closing, {{"t1"}, false});
    cancel();
    ASSERT_FALSE(report.ok());
    // The read prefix is the one ReadTenantState gives a failed ListByTenant. The write prefix
    // names tenant_owner, the first role whose links are due.
    expectWrapped(report.error(), c.prefix);
    EXPECT_EQ(rolesOf("t1").size(), 0u) << "a role goes in only after its links";
  }
}

}  // namespace
}  // namespace brimwell::permission::seed
