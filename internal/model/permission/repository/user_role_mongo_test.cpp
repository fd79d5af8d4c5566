/*
 * Exercises the user-role repository against a test store and checks both what its methods return
 * and what ends up in user_roles. Tests build records with assignment(), store them with give() or
 * direct repository calls, and read them back through heldBy(), which reduces each record to a
 * short "role:source" text. Where that view is too coarse, they look at the raw documents or count
 * the log lines captured by repotest::StoreLogs, one per request. Tests that expect a second
 * assignment of the same role to be refused must call migrate() before storing anything.
 */
#include "internal/model/permission/repository/user_role_mongo.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/repository.hpp"
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::UserRole;
namespace enums = domain::enums;
using Strings = std::vector<std::string>;

// The ids differ only in their last four digits, which is the part that held() keeps: kR shows as
// 0001, kS as 0002 and kT as 0003.
const std::string kR = "65a1b2c3d4e5f60718290001", kS = "65a1b2c3d4e5f60718290002",
                  kT = "65a1b2c3d4e5f60718290003";

UserRole assignment(std::string role, std::string source = "", std::string uid = "u1", std::string tenant = "t1") {
  UserRole ur;
  ur.TenantID = std::move(tenant);
  ur.UID = std::move(uid);
  ur.RoleID = std::move(role);
  ur.Source = enums::RoleSource(std::move(source));
  return ur;
}

// "role:source" of each assignment, sorted.
Strings held(const std::vector<UserRole>& urs) {
  Strings out;
  // substr(20) leaves the last four of 24 hex digits and throws std::out_of_range for a role id
  // shorter than 20 characters.
  for (const UserRole& ur : urs) out.push_back(ur.RoleID.substr(20) + ":" + ur.Source.String());
  std::sort(out.begin(), out.end());
  return out;
}

class UserRoleRepositoryTest
    : public repotest::RepositoryFixture<userRoleRepository, NewUserRoleRepository,
                                         &userRoleRepository::Index20260521001UP> {
 protected:
  // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
  // runs on.
  void give(std::vector<UserRole> urs) { ASSERT_FALSE(repo->BulkInsert(ctx, urs)); }
  // Sees tenant t1 only, so assignments in t2 need a check of their own. A failed read is recorded
  // as a test failure and yields an empty list.
  Strings heldBy(const std::string& uid = "u1") {
    auto urs = repo->ListByUser(ctx, "t1", uid);
    EXPECT_TRUE(urs.ok());
    return urs.ok() ? held(*urs) : Strings{};
  }
};

TEST_F(UserRoleRepositoryTest, InsertStoresManualWhenTheSourceIsEmpty) {
  UserRole ur = assignment(kR);
  ur.ID = objectid::ObjectID::New();
  const auto lines = repotest::StoreLogs([&] { ASSERT_FALSE(repo->Insert(ctx, ur)); });
  // Insert completes the caller's record in place, which is why the expected log line and document
  // below can be built from ur.
  EXPECT_EQ(ur.Source, enums::RoleSourceManual);
  EXPECT_EQ(ur.CreateAt, ur.UpdateAt);

  // The log line shows the record as completed, keyed by field names.
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "mongo(user_roles) - InsertOne - ok - ";
  ASSERT_EQ(lines[0].content.rfind(prefix, 0), 0u) << lines[0].content;
  // Compared as parsed JSON, so key order and spacing in the log line do not matter.
  EXPECT_EQ(nlohmann::json::parse(lines[0].content.substr(prefix.size())),
            nlohmann::json::array({{{"ID", ur.ID.Hex()},
                                    {"TenantID", "t1"},
                                    {"UID", "u1"},
                                    {"RoleID", kR},
                                    {"Source", "manual"},
                                    {"CreateAt", ur.CreateAt},
                                    {"UpdateAt", ur.UpdateAt}}}));

  const auto docs = db().Documents("user_roles");
  ASSERT_EQ(docs.size(), 1u);
  // Compared as text, so this also pins the field order and the storage of both times as 64-bit
  // integers.
  EXPECT_EQ(testsupport::CanonicalJSON(docs[0]),
            R"({ "_id" : { "$oid" : ")" + ur.ID.Hex() + R"(" }, "tenant_id" : "t1", "uid" : "u1", )"
            R"("role_id" : ")" + kR + R"(", "source" : "manual", "create_at" : { "$numberLong" : ")" +
                std::to_string(ur.CreateAt) + R"(" }, "update_at" : { "$numberLong" : ")" +
                std::to_string(ur.UpdateAt) + R"(" } })");

  UserRole scim = assignment(kS, "scim");
  ASSERT_FALSE(repo->Insert(ctx, scim));
  EXPECT_EQ(heldBy(), (Strings{"0001:manual", "0002:scim"}));
}

TEST_F(UserRoleRepositoryTest, UserHoldsARoleOnceWhateverTheSource) {
  ASSERT_FALSE(migrate());
  give({assignment(kR, "ldap")});
  UserRole again = assignment(kR);
  const errors::Error err = repo->Insert(ctx, again);
  EXPECT_EQ(err, domain::ErrUserRoleDuplicate);
  EXPECT_NE(err.Message().find("duplicate"), std::string::npos);

  // In a list, the stored one is skipped silently and stops the insert.
  std::vector<UserRole> three = {assignment(kS), assignment(kR), assignment(kT)};
  // kS goes in, kR collides with the ldap assignment and kT is never reached, so no 0003 appears
  // below although the call reports no error.
  EXPECT_FALSE(repo->BulkInsert(ctx, three));
  EXPECT_EQ(heldBy(), (Strings{"0001:ldap", "0002:manual"}));
}

TEST_F(UserRoleRepositoryTest, ReplaceForSourceTouchesOnlyThatSource) {
  give({assignment(kR, "manual"), assignment(kS, "scim"), assignment(kT, "scim"), assignment(kS, "scim", "u2")});

  // Both roles are already held from scim, so this also shows that the old assignments do not
  // block their own replacements.
  ASSERT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSourceSCIM, {kT, kS}));
  EXPECT_EQ(heldBy(), (Strings{"0001:manual", "0002:scim", "0003:scim"}));
  const auto scim = db().Documents("user_roles", R"({"uid": "u1", "source": "scim"})");
  ASSERT_EQ(scim.size(), 2u);
  EXPECT_NE(repotest::IDOf(scim[0]), repotest::IDOf(scim[1]));
  // Comparing across the two documents and the two fields shows that the whole batch shares one
  // timestamp.
  EXPECT_EQ(repotest::Int64Of(scim[0], "create_at"), repotest::Int64Of(scim[1], "update_at"));
  EXPECT_EQ(heldBy("u2"), (Strings{"0002:scim"}));

  // An empty role list clears the source and leaves the manual assignment alone.
  ASSERT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSourceSCIM, {}));
  EXPECT_EQ(heldBy(), (Strings{"0001:manual"}));
}

TEST_F(UserRoleRepositoryTest, ReplaceForAnEmptySourceRemovesOnlyEmptySourceAssignments) {
  // Written straight to the store, because the repository would turn the empty source into manual.
  db().Insert("user_roles", R"({"tenant_id": "t1", "uid": "u1", "role_id": ")" + kR + R"(", "source": ""})");
  give({assignment(kS, "manual")});
  // The removal matches the empty source literally: kR goes and the manual kS stays. Were it read
  // as manual before the removal, kS would go and kR remain.
  ASSERT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSource(""), {kT}));
  EXPECT_EQ(heldBy(), (Strings{"0002:manual", "0003:manual"}));  // new ones are stored as manual
}

TEST_F(UserRoleRepositoryTest, ReplaceForSourceStopsAtARoleHeldFromAnotherSource) {
  ASSERT_FALSE(migrate());
  give({assignment(kR, "manual")});
  // kR comes first and is already held as manual, so the insert stops there and kS is not stored;
  // the call still succeeds.
  EXPECT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSourceSCIM, {kR, kS}));
  EXPECT_EQ(heldBy(), (Strings{"0001:manual"}));
}

TEST_F(UserRoleRepositoryTest, DeletesAndListsByRole) {
  give({assignment(kR, "ldap"), assignment(kR, "manual", "u2"), assignment(kS), assignment(kR, "", "u3", "t2")});

  auto byRole = repo->ListByRole(ctx, "t1", kR);
  ASSERT_TRUE(byRole.ok());
  EXPECT_EQ(byRole->size(), 2u);

  EXPECT_FALSE(repo->Delete(ctx, "t1", "u1", kR));  // whatever its source
  // Deleting a single assignment that is absent is an error, whereas DeleteByRole below reports 0
  // for the same situation.
  EXPECT_EQ(repo->Delete(ctx, "t1", "u1", kR), domain::ErrUserRoleNotFound);

  auto removed = repo->DeleteByRole(ctx, "t1", kR);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);  // u2's; t2 keeps its own
  EXPECT_EQ(*repo->DeleteByRole(ctx, "t1", kR), 0);
  // Left over are u1's kS in t1 and u3's kR in t2.
  EXPECT_EQ(db().Count("user_roles"), 2);
}

// Only the given roles of the given users in the tenant go, with one request.
TEST_F(UserRoleRepositoryTest, DeleteForUsersRemovesOnlyThoseRolesOfThoseUsers) {
  give({assignment(kR, "", "u1"), assignment(kS, "", "u1"), assignment(kR, "ldap", "u2"), assignment(kR, "", "u3"),
        assignment(kR, "", "u1", "t2"), assignment(kT, "", "u2")});
  errors::Result<int64_t> removed = int64_t{0};
  const auto lines = repotest::StoreLogs([&] { removed = repo->DeleteForUsers(ctx, "t1", {kR, kT}, {"u1", "u2"}); });
  ASSERT_TRUE(removed.ok());
  // Any listed role of any listed user matches: kR of u1, kR of u2 and kT of u2. That u1 does not
  // hold kT is no error.
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(heldBy("u1"), Strings{"0002:manual"});
  EXPECT_EQ(heldBy("u2"), Strings{});
  EXPECT_EQ(heldBy("u3"), Strings{"0001:manual"});
  EXPECT_EQ(db().Count("user_roles", R"({"tenant_id": "t2"})"), 1);
  // With either list empty the answer is 0 and no request is sent.
  EXPECT_TRUE(repotest::StoreLogs([&] { EXPECT_EQ(*repo->DeleteForUsers(ctx, "t1", {kR}, {}), 0); }).empty());
  EXPECT_TRUE(repotest::StoreLogs([&] { EXPECT_EQ(*repo->DeleteForUsers(ctx, "t1", {}, {"u3"}), 0); }).empty());
}

TEST_F(UserRoleRepositoryTest, RequestsPerCall) {
  std::vector<UserRole> none;
  EXPECT_TRUE(repotest::StoreLogs([&] { EXPECT_FALSE(repo->BulkInsert(ctx, none)); }).empty());
  // An empty role list still needs the request that clears the source, but no insert; with roles
  // to store, as below, there are two.
  EXPECT_EQ(repotest::StoreLogs([&] {
              EXPECT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSourceLDAP, {}));
            }).size(),
            1u);
  EXPECT_EQ(repotest::StoreLogs([&] {
              EXPECT_FALSE(repo->ReplaceForSource(ctx, "t1", "u1", enums::RoleSourceLDAP, {kR, kS}));
            }).size(),
            2u);
}

TEST_F(UserRoleRepositoryTest, StoreErrorsComeBackUnchanged) {
  const context::Context dead = repotest::Canceled();
  UserRole one = assignment(kR);
  std::vector<UserRole> many = {assignment(kS)};
  // Methods that return a Result are unwrapped with error(), so that each entry yields a plain
  // error to compare.
  repotest::ExpectCanceled({
      {"Insert", [&] { return repo->Insert(dead, one); }},
      {"BulkInsert", [&] { return repo->BulkInsert(dead, many); }},
      {"Delete", [&] { return repo->Delete(dead, "t1", "u1", kR); }},
      {"DeleteByRole", [&] { return repo->DeleteByRole(dead, "t1", kR).error(); }},
      {"DeleteForUsers", [&] { return repo->DeleteForUsers(dead, "t1", {kR}, {"u1"}).error(); }},
      {"ReplaceForSource", [&] { return repo->ReplaceForSource(dead, "t1", "u1", enums::RoleSourceSCIM, {kR}); }},
      {"ListByUser", [&] { return repo->ListByUser(dead, "t1", "u1").error(); }},
  });
}

}  // namespace
}  // namespace brimwell::permission::repository
