// The store phase's lookup and grant against the real server.
#include "internal/command/store_phase/store_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/library/format/format.hpp"

#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

// The context is a function-local static, made at the first call, so the 60 seconds are one budget
// that the tests of this process share, not a fresh limit for each test.
context::Context Deadline() {
  static auto ctx = context::WithTimeout(context::Context::Background(), 60s).first;
  return ctx;
}

// Grants `uid` the tenant's stored "tenant_admin" role as the store phase
// does once the seed has read the role and the user's grants.
errors::Result<std::string> GrantStoredAdminRole(const mongo::Conf& conf, const std::string& tenantID,
                                                 const std::string& uid) {
  // The role is read before the grants because its id is what grantAdmin looks for in them; a
  // tenant without the role ends here with the lookup's error.
  auto role = permission::repository::NewRoleRepository({&conf})->GetByKey(Deadline(), tenantID, "tenant_admin");
  if (!role.ok()) return role.error();
  auto userRoles = permission::repository::NewUserRoleRepository({&conf});
  // This list decides which way grantAdmin goes: a grant of the role in it means no insert, only
  // the removal of second ones, and an empty list means an insert.
  auto held = userRoles->ListByUser(Deadline(), tenantID, uid);
  if (!held.ok()) return held.error();
  return grantAdmin(Deadline(), *userRoles, tenantID, uid, role->ID.Hex(), *held);
}

// Fixture for the tests that work on the one database behind db(). The tests that loop over cases
// use plain TEST, since they need a database for each case or none at all.
class StorePhaseTest : public testsupport::StoreTest {};

// A stored tenant with a non-empty tenant_id makes resolveTenantID return inside the first pass of
// its loop, before the 200 ms pause, so exactly one FindOne is expected.
TEST_F(StorePhaseTest, KnownSlugResolvesAtTheFirstLookup) {
  db().Insert("tenants", R"({"tenant_id": "tn_1", "slug": "acme", "create_at": 1, "update_at": 1})");
  // Capturing starts before the handle is opened, so the log lines of the opening land in the text
  // as well; the count below therefore picks out lookups by their prefix.
  testsupport::OutputCapture capture;
  StoreHandles handles(db().Conf(), "tenants", {});
  auto tenantID = resolveTenantID(Deadline(), handles, "acme");
  capture.Stop();
  ASSERT_TRUE(tenantID.ok()) << tenantID.error().Message();
  EXPECT_EQ(*tenantID, "tn_1");
  size_t lookups = 0;
  for (const auto& line : testsupport::JSONLines(capture.Stdout() + capture.Stderr())) {
    // is_object() has to come first, as value() works on objects only. A line without "content"
    // yields the empty string and is not counted, and find() == 0 accepts the text only at the
    // start.
    if (line.is_object() && line.value("content", "").find("mongo(tenants) - FindOne") == 0) ++lookups;
  }
  EXPECT_EQ(lookups, 1u) << "a tenant that is there is found by the first lookup";
}

// A default SeededTenant has neither Granted nor AdminRoleID set, so assignAdmins returns the
// error before it asks for a repository, and user_roles stays empty.
TEST_F(StorePhaseTest, MissingAdminRoleIsReportedWithTheTenant) {
  StoreHandles handles(db().Conf(), "user_roles", {});
  auto roleID = assignAdmins(Deadline(), handles, "tn_none", {"k610000000"}, SeededTenant{});
  ASSERT_FALSE(roleID.ok());
  EXPECT_EQ(roleID.error().Message(), "tenant_admin role not found for tenant=tn_none: permission: role not found");
  EXPECT_EQ(db().Count("user_roles"), 0);
}

// The grant is made twice in each case and must leave one document. With "no index", the first run
// inserts and the second finds that grant in its read. With three copies, the first run deletes
// two and the second finds nothing more to remove.
TEST(StorePhaseGrantTest, OneGrantPerUserAndRoleWithOrWithoutTheUniqueIndex) {
  struct Case {
    const char* name;
    bool uniqueIndex;
    const char* storedGrant;  // held before the runs, or null
    // Zero goes with a null storedGrant: the insert loop then does not run, so the null pointer is
    // never passed on.
    int copies;               // of storedGrant
  } cases[] = {
      {"unique index", true, nullptr, 0},
      {"no index", false, nullptr, 0},
      {"held from another source", false,
       R"({"tenant_id": "tn_1", "uid": "k610000000", "role_id": "65f000000000000000000001", "source": "scim"})", 1},
      {"held three times: repaired", false,
       R"({"tenant_id": "tn_1", "uid": "k610000000", "role_id": "65f000000000000000000001", "source": "manual"})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the index and grants of one case do not carry over into the
    // next.
    testsupport::TestDatabase db;
    ASSERT_TRUE(db.ok());
    // The _id is fixed because grants hold the role's id as hexadecimal text: role->ID.Hex() must
    // equal the role_id in the stored grants for them to count as held.
    db.Insert("roles", R"({"_id": {"$oid": "65f000000000000000000001"}, "tenant_id": "tn_1", "key": "tenant_admin",
                           "display_name": "Tenant Admin", "status": "open", "is_system": true})");
    const mongo::Conf& conf = db.Conf();
    if (c.uniqueIndex) {
      // The migration returns an error value that is true on failure, hence ASSERT_FALSE.
      ASSERT_FALSE(permission::repository::userRoleRepository(mongo::MustOpenDocumentDB(&conf, "user_roles"))
                       .Index20260521001UP(Deadline()));
    }
    // The document names no _id, so each copy is stored under an id of its own; those ids are what
    // the repair sorts and deletes by.
    for (int i = 0; i < c.copies; ++i) db.Insert("user_roles", c.storedGrant);
    for (int run = 0; run < 2; ++run) {
      auto roleID = GrantStoredAdminRole(conf, "tn_1", "k610000000");
      ASSERT_TRUE(roleID.ok()) << roleID.error().Message();
      EXPECT_EQ(*roleID, "65f000000000000000000001");
    }
    EXPECT_EQ(db.Count("user_roles", R"({"uid": "k610000000"})"), 1);
  }
}

// Only the admin grants of the given users in the tenant go: also those on a
// second "tenant_admin" role an earlier fault left; other users, roles and
// tenants keep theirs.
TEST_F(StorePhaseTest, RevokeRemovesOnlyTheAdminGrantsOfTheGivenUsersInTheTenant) {
  for (const char* role : {R"({"_id": {"$oid": "65f000000000000000000001"}, "tenant_id": "tn_1", "key": "tenant_admin"})",
                           R"({"_id": {"$oid": "65f000000000000000000002"}, "tenant_id": "tn_1", "key": "tenant_admin"})",
                           R"({"_id": {"$oid": "65f000000000000000000003"}, "tenant_id": "tn_1", "key": "viewer"})"}) {
    db().Insert("roles", role);
  }
  // Of these five grants the first two go, one on each "tenant_admin" role. The third is on
  // another role, the fourth belongs to a user not asked for and the fifth to another tenant,
  // which leaves three.
  for (const char* grant : {R"({"tenant_id": "tn_1", "uid": "u1", "role_id": "65f000000000000000000001"})",
                            R"({"tenant_id": "tn_1", "uid": "u2", "role_id": "65f000000000000000000002"})",
                            R"({"tenant_id": "tn_1", "uid": "u1", "role_id": "65f000000000000000000003"})",
                            R"({"tenant_id": "tn_1", "uid": "u9", "role_id": "65f000000000000000000001"})",
                            R"({"tenant_id": "tn_2", "uid": "u1", "role_id": "65f000000000000000000001"})"}) {
    db().Insert("user_roles", grant);
  }
  StoreHandles handles(db().Conf(), "roles", {"user_roles"});
  // "u3" holds no grant; it adds nothing to the count and is no error.
  auto removed = revokeAdmins(Deadline(), handles, "tn_1", {"u1", "u2", "u3"});
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(db().Count("user_roles"), 3);
  EXPECT_EQ(db().Count("user_roles", R"({"uid": "u9"})"), 1);
  EXPECT_EQ(db().Count("user_roles", R"({"uid": "u1", "role_id": "65f000000000000000000003"})"), 1);
  EXPECT_EQ(db().Count("user_roles", R"({"tenant_id": "tn_2"})"), 1);
  // The role read comes back empty for this tenant, so revokeAdmins returns 0 before it reaches
  // the delete.
  EXPECT_EQ(*revokeAdmins(Deadline(), handles, "tn_none", {"u1"}), 0) << "a tenant without the role";
}

// User roles whose Insert fails with a given error; nothing else is called
// by the grant.
class FailingInserts final : public permission::domain::repository::UserRoleRepository {
 public:
  explicit FailingInserts(errors::Error err) : err_(std::move(err)) {}
  errors::Error Insert(const context::Context&, permission::domain::entity::UserRole&) override {
    ++inserts;
    return err_;
  }
  // Lets a test see that the insert was really tried, and tried once, rather than skipped or
  // repeated.
  int inserts = 0;

  using UserRole = permission::domain::entity::UserRole;
  using UserRoles = errors::Result<std::vector<UserRole>>;
  errors::Error BulkInsert(const context::Context&, std::vector<UserRole>&) override { return unused(); }
  errors::Error InsertMany(const context::Context&, std::vector<UserRole>&) override { return unused(); }
  errors::Error Delete(const context::Context&, const std::string&, const std::string&, const std::string&) override {
    return unused();
  }
  errors::Result<int64_t> DeleteByRole(const context::Context&, const std::string&, const std::string&) override {
    return unused();
  }
  UserRoles ListByRole(const context::Context&, const std::string&, const std::string&) override { return unused(); }
  UserRoles ListByRoles(const context::Context&, const std::string&, const std::vector<std::string>&) override {
    return unused();
  }
  errors::Result<int64_t> DeleteByIDs(const context::Context&, const std::vector<std::string>&) override {
    return unused();
  }
  errors::Result<int64_t> DeleteForUsers(const context::Context&, const std::string&, const std::vector<std::string>&,
                                         const std::vector<std::string>&) override {
    return unused();
  }
  UserRoles ListByUser(const context::Context&, const std::string&, const std::string&) override { return unused(); }
  errors::Error ReplaceForSource(const context::Context&, const std::string&, const std::string&,
                                 const permission::domain::enums::RoleSource&,
                                 const std::vector<std::string>&) override {
    return unused();
  }

 private:
  // An error instead of an empty success: if the grant came to depend on one of these methods, it
  // would meet this error rather than carry on as if the store had answered.
  static errors::Error unused() { return errors::New("not used by the grant"); }
  errors::Error err_;
};

// A grant counts as held only when the store reports the duplicate key
// itself (the repository's ErrUserRoleDuplicate), not for any error whose
// text says "duplicate".
TEST(StorePhaseGrantTest, OnlyTheDuplicateKeyCountsAsHeld) {
  const std::string kRole = "65f000000000000000000001";
  const errors::Error otherDuplicate =
      errors::New("mongo: (Location40414) duplicate field names in the update of user_roles");
  // The first two cases carry ErrUserRoleDuplicate itself, bare or wrapped with %w, which
  // errors::Is finds. The last two only resemble it in their text and must come back as errors.
  const struct {
    const char* name;
    errors::Error insertErr;
    bool held;
  } cases[] = {
      {"the duplicate key", permission::domain::ErrUserRoleDuplicate, true},
      {"the duplicate key, wrapped", format::Errorf("insert: %w", permission::domain::ErrUserRoleDuplicate), true},
      {"another error that says duplicate", otherDuplicate, false},
      {"Duplicate with a capital letter", errors::New("Duplicate key"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingInserts userRoles(c.insertErr);
    // The empty list of held grants sends grantAdmin past its look-up and straight to Insert.
    auto roleID = grantAdmin(Deadline(), userRoles, "tn_1", "k610000000", kRole, {});
    EXPECT_EQ(userRoles.inserts, 1);
    if (c.held) {
      ASSERT_TRUE(roleID.ok()) << roleID.error().Message();
      EXPECT_EQ(*roleID, kRole);
    } else {
      ASSERT_FALSE(roleID.ok());
      // Compares the error itself, so a version that wrapped it with more text would not pass.
      EXPECT_EQ(roleID.error(), c.insertErr) << "passed on unchanged";
    }
  }
}

// Second grants to one account, which a store without the unique index may
// hold, go on the way; the others' grants stay.
TEST_F(StorePhaseTest, SecondGrantsOfSeveralUsersAreRemovedAsTheyAreGranted) {
  // The text stops after "uid": on purpose; each insert below appends the user and the closing
  // brace.
  const std::string grant = R"({"tenant_id": "tn_1", "role_id": "65f000000000000000000001", "source": "manual", "uid": )";
  for (int i = 0; i < 3; ++i) db().Insert("user_roles", grant + R"("a"})");
  db().Insert("user_roles", grant + R"("other"})");
  db().Insert("user_roles", grant + R"("other"})");
  StoreHandles handles(db().Conf(), "user_roles", {});
  SeededTenant seeded;
  // Granted stays unset, so assignAdmins does the work itself, and two users take it through
  // grantAll instead of grantAdmin.
  seeded.AdminRoleID = "65f000000000000000000001";
  testsupport::OutputCapture capture;
  // The role has five grants. Those of "other" are dropped as not asked for, "a" keeps one of
  // three, and "b" is the only one missing, so a single grant is inserted.
  auto roleID = assignAdmins(Deadline(), handles, "tn_1", {"a", "b"}, seeded);
  capture.Stop();
  ASSERT_TRUE(roleID.ok()) << roleID.error().Message();
  EXPECT_EQ(db().Count("user_roles", R"({"uid": "a"})"), 1);
  EXPECT_EQ(db().Count("user_roles", R"({"uid": "b"})"), 1);
  EXPECT_EQ(db().Count("user_roles", R"({"uid": "other"})"), 2) << "not this run's account";
  EXPECT_NE(capture.Stderr().find("repaired: removed 2 second tenant_admin grants"), std::string::npos)
      << capture.Stderr();
}

// The store's own E11000, from the service's unique index: the grant was
// written since the user's grants were read.
TEST_F(StorePhaseTest, AGrantWrittenSinceTheReadIsADuplicateThatCountsAsHeld) {
  const mongo::Conf& conf = db().Conf();
  permission::repository::userRoleRepository userRoles(mongo::MustOpenDocumentDB(&conf, "user_roles"));
  // The index must exist before the grant is tried: without it the insert would succeed and leave
  // two documents.
  ASSERT_FALSE(userRoles.Index20260521001UP(Deadline()));
  db().Insert("user_roles", R"({"tenant_id": "tn_1", "uid": "k610000000", "role_id": "65f000000000000000000001",
                                "source": "manual"})");
  // The empty list stands for a read made before the stored grant was written. grantAdmin
  // therefore inserts the same tenant, user and role again, and the store's refusal has to arrive
  // as ErrUserRoleDuplicate for the call to succeed.
  auto roleID = grantAdmin(Deadline(), userRoles, "tn_1", "k610000000", "65f000000000000000000001", {});
  ASSERT_TRUE(roleID.ok()) << roleID.error().Message();
  EXPECT_EQ(db().Count("user_roles"), 1);
}

}  // namespace
}  // namespace brimwell::cmd
