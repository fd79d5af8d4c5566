/*
 * Checks role storage against a database: scoping by tenant, unique keys, list order, partial
 * updates and the calls that must send no request. Roles are built by role(), stored through
 * stored() or the repository, and read back through repo or as raw documents from db(). The unique
 * index exists only after migrate(), so tests about taken keys call it first, and another stores
 * the same key twice by leaving it out.
 */
#include "internal/model/permission/repository/role_mongo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/repository.hpp"
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::Role;
using domain::repository::RoleUpdate;
namespace enums = domain::enums;
using Strings = std::vector<std::string>;

Role role(std::string tenant, std::string key, bool system = false) {
  Role r;
  r.TenantID = std::move(tenant);
  r.Key = std::move(key);
  // Reads r.Key, because key has already been moved from.
  r.DisplayName = "Role " + r.Key;
  r.Status = enums::StatusOpen;
  r.IsSystem = system;
  return r;
}

// Keeps the order of the list, so a comparison also checks the sorting.
Strings keys(const std::vector<Role>& roles) {
  Strings out;
  for (const Role& r : roles) out.push_back(r.Key);
  return out;
}

// The fixture is bound to the concrete class, since the index migration is not part of the
// RoleRepository interface.
class RoleRepositoryTest
    : public repotest::RepositoryFixture<roleRepository, NewRoleRepository, &roleRepository::Index20260521001UP> {
 protected:
  // Insert completes the local copy, so callers must use the returned role to get the ID and
  // times. EXPECT is needed here: a fatal ASSERT returns without a value and does not compile in a
  // function that returns one.
  Role stored(Role r) {
    EXPECT_FALSE(repo->Insert(ctx, r));
    return r;
  }
};

TEST_F(RoleRepositoryTest, InsertStoresTheWholeRoleAndKeepsAGivenID) {
  Role r = role("t1", "viewer");
  // Only the ID is given, so the times must be filled in while the ID stays.
  r.ID = *objectid::ObjectID::FromHex("65a1b2c3d4e5f60718293a4b");
  const int64_t before = repotest::NowMillis();
  ASSERT_FALSE(repo->Insert(ctx, r));
  EXPECT_EQ(r.ID.Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_GE(r.CreateAt, before);
  EXPECT_EQ(r.UpdateAt, r.CreateAt);

  const auto docs = db().Documents("roles");
  ASSERT_EQ(docs.size(), 1u);
  // No creator: "creator_uid" is left out; "is_system" is stored though false.
  EXPECT_EQ(testsupport::CanonicalJSON(docs[0]),
            R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "tenant_id" : "t1", "key" : "viewer", )"
            R"("display_name" : "Role viewer", "status" : "open", "is_system" : false, )"
            R"("create_at" : { "$numberLong" : ")" + std::to_string(r.CreateAt) +
                R"(" }, "update_at" : { "$numberLong" : ")" + std::to_string(r.UpdateAt) + R"(" } })");

  Role withCreator = role("t1", "custom");
  withCreator.CreatorUID = "u-7";
  ASSERT_FALSE(repo->Insert(ctx, withCreator));
  EXPECT_EQ(repotest::TextOf(db().Documents("roles", R"({"key": "custom"})")[0], "creator_uid"), "u-7");
}

TEST_F(RoleRepositoryTest, LookupsAreScopedByTenant) {
  const Role mine = stored(role("t1", "viewer"));
  // The two keys differ, so finding "auditor" from "t1" could only mean that the tenant was
  // ignored.
  const Role theirs = stored(role("t2", "auditor"));

  auto byKey = repo->GetByKey(ctx, "t1", "viewer");
  ASSERT_TRUE(byKey.ok()) << byKey.error().Message();
  EXPECT_EQ(*byKey, mine);
  auto byID = repo->GetByID(ctx, "t1", mine.ID.Hex());
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(*byID, mine);

  EXPECT_EQ(repo->GetByKey(ctx, "t1", "auditor").error(), domain::ErrRoleNotFound);
  EXPECT_EQ(repo->GetByID(ctx, "t1", theirs.ID.Hex()).error(), domain::ErrRoleNotFound);
  // An empty RoleUpdate is still an update, so this takes the write path and not the plain read.
  EXPECT_EQ(repo->Update(ctx, "t1", theirs.ID.Hex(), RoleUpdate{}).error(), domain::ErrRoleNotFound);
  EXPECT_EQ(repo->Delete(ctx, "t1", theirs.ID.Hex()), domain::ErrRoleNotFound);
  // The refused update and delete left both roles in place.
  EXPECT_EQ(db().Count("roles"), 2);
}

TEST_F(RoleRepositoryTest, KeyIsUniqueWithinATenantOnly) {
  // Must come before the inserts, as the index is what refuses the second "viewer".
  ASSERT_FALSE(migrate());
  stored(role("t1", "viewer"));
  Role again = role("t1", "viewer");
  EXPECT_EQ(repo->Insert(ctx, again), domain::ErrRoleDuplicate);
  // The same key in another tenant is a different pair, so the index lets it in.
  Role elsewhere = role("t2", "viewer");
  EXPECT_FALSE(repo->Insert(ctx, elsewhere));
}

TEST_F(RoleRepositoryTest, ListByTenantPutsSystemRolesFirstThenSortsByKey) {
  // The two system roles come first, sorted by key: "member", "viewer". "aaa-custom" comes last
  // although its key sorts lowest, and the "admin" of "t2" is filtered out.
  stored(role("t1", "viewer", true));
  stored(role("t1", "aaa-custom", false));
  stored(role("t1", "member", true));
  stored(role("t2", "admin", true));
  auto roles = repo->ListByTenant(ctx, "t1");
  ASSERT_TRUE(roles.ok());
  EXPECT_EQ(keys(*roles), (Strings{"member", "viewer", "aaa-custom"}));
}

TEST_F(RoleRepositoryTest, ListByTenantAndIDsKeepsTheTenantsOwnRoles) {
  const Role mine = stored(role("t1", "viewer"));
  const Role theirs = stored(role("t2", "viewer"));

  // The malformed "abc" is dropped and does not spoil the lookup of the valid ID.
  auto found = repo->ListByTenantAndIDs(ctx, "t1", {mine.ID.Hex(), "abc"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(keys(*found), (Strings{"viewer"}));

  // The other tenant's ID is well formed, so one request does go out, and the tenant in its filter
  // leaves the result empty.
  auto lines = repotest::StoreLogs([&] {
    auto none = repo->ListByTenantAndIDs(ctx, "t1", {"abc", theirs.ID.Hex()});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  });
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RoleRepositoryTest, UpdateChangesOnlyTheGivenFields) {
  Role r = role("t1", "viewer");
  // Insert keeps this given time, so any write of the current time shows as a larger value.
  r.UpdateAt = 1;
  // Takes over the completed copy, whose ID and CreateAt the comparisons below need.
  r = stored(r);

  // No update at all: the stored role, nothing written.
  auto unchanged = repo->Update(ctx, "t1", r.ID.Hex(), std::nullopt);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, r);
  EXPECT_EQ(repotest::Int64Of(db().Documents("roles")[0], "update_at"), 1);

  // An update without fields still writes "update_at", unlike std::nullopt above.
  auto touched = repo->Update(ctx, "t1", r.ID.Hex(), RoleUpdate{});
  ASSERT_TRUE(touched.ok());
  EXPECT_GT(touched->UpdateAt, 1);
  // The old role with only the time replaced: a change to any other field would break the
  // equality.
  Role expected = r;
  expected.UpdateAt = touched->UpdateAt;
  EXPECT_EQ(*touched, expected);

  auto renamed = repo->Update(ctx, "t1", r.ID.Hex(), RoleUpdate{.DisplayName = "Readers", .Status = std::nullopt});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->DisplayName, "Readers");
  EXPECT_EQ(renamed->Status, enums::StatusOpen);
  // Not strictly greater, because both updates can fall within the same millisecond.
  EXPECT_GE(renamed->UpdateAt, touched->UpdateAt);

  // Status is plain text: stored as given, unchecked.
  auto closed = repo->Update(ctx, "t1", r.ID.Hex(), RoleUpdate{.DisplayName = std::nullopt, .Status = "paused"});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->Status.String(), "paused");
  // The name set by the previous update survives one that gives only a status.
  EXPECT_EQ(closed->DisplayName, "Readers");

  EXPECT_EQ(repo->Update(ctx, "t1", objectid::ObjectID::New().Hex(), RoleUpdate{}).error(),
            domain::ErrRoleNotFound);
}

TEST_F(RoleRepositoryTest, DeleteRemovesOnlyTheRoleDocument) {
  const Role r = stored(role("t1", "viewer"));
  // Raw documents in two other collections that refer to the role, to show that Delete does not
  // follow references.
  db().Insert("role_permissions", R"({"tenant_id": "t1", "role_id": ")" + r.ID.Hex() + R"("})");
  db().Insert("user_roles", R"({"tenant_id": "t1", "role_id": ")" + r.ID.Hex() + R"(", "uid": "u1"})");

  EXPECT_FALSE(repo->Delete(ctx, "t1", r.ID.Hex()));
  // The first delete left nothing to match, so repeating it is reported as not found and not as
  // success.
  EXPECT_EQ(repo->Delete(ctx, "t1", r.ID.Hex()), domain::ErrRoleNotFound);
  EXPECT_EQ(db().Count("roles"), 0);
  EXPECT_EQ(db().Count("role_permissions"), 1);
  EXPECT_EQ(db().Count("user_roles"), 1);
}

TEST_F(RoleRepositoryTest, InsertManyAndListByKeys) {
  std::vector<Role> roles = {role("t1", "viewer", true), role("t1", "member", true)};
  // Two roles, one log line: the whole list goes out as a single request.
  EXPECT_EQ(repotest::StoreLogs([&] { EXPECT_FALSE(repo->InsertMany(ctx, roles)); }).size(), 1u);
  EXPECT_FALSE(roles[0].ID.IsZero());
  EXPECT_EQ(roles[1].CreateAt, roles[0].CreateAt) << "one time for the whole call";
  EXPECT_EQ(roles[1].UpdateAt, roles[0].CreateAt);
  // Possible only because this test does not call migrate(). ListByKeys must then return both
  // roles with that key.
  stored(role("t1", "viewer", true));  // a key stored twice, as without the unique index
  stored(role("t2", "viewer", true));
  stored(role("t1", "custom"));

  auto listed = repo->ListByKeys(ctx, "t1", {"viewer", "member", "nobody"});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  Strings got = keys(*listed);
  // Sorted here because ListByKeys sets no order. "nobody" has no match and adds nothing, while
  // "custom" and the role of "t2" stay out.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"member", "viewer", "viewer"}));
  for (const Role& r : *listed) EXPECT_EQ(r.TenantID, "t1");
}

TEST_F(RoleRepositoryTest, InsertManyStopsAtATakenKey) {
  ASSERT_FALSE(migrate());
  stored(role("t1", "viewer"));
  // The taken key stands in the middle: "admin" goes in before it and stays, "viewer" is refused,
  // and "owner" is not stored although its key is free.
  std::vector<Role> roles = {role("t1", "admin"), role("t1", "viewer"), role("t1", "owner")};
  EXPECT_EQ(repo->InsertMany(ctx, roles), domain::ErrRoleDuplicate);
  EXPECT_EQ(db().Count("roles", R"({"key": "admin"})"), 1);
  EXPECT_EQ(db().Count("roles", R"({"key": "owner"})"), 0);
}

TEST_F(RoleRepositoryTest, MalformedIDsAndEmptyListsSendNothing) {
  // A named variable, because InsertMany takes its list by non-const reference.
  std::vector<Role> none;
  // Ids are parsed and lists checked for emptiness before any request. Update without a change is
  // covered on its own, as it gets there through GetByID.
  repotest::ExpectNoRequests({
      {"GetByID", [&] { EXPECT_EQ(repo->GetByID(ctx, "t1", "abc").error(), domain::ErrRoleNotFound); }},
      {"Update", [&] { EXPECT_EQ(repo->Update(ctx, "t1", "abc", RoleUpdate{}).error(), domain::ErrRoleNotFound); }},
      {"Update without change",
       [&] { EXPECT_EQ(repo->Update(ctx, "t1", "abc", std::nullopt).error(), domain::ErrRoleNotFound); }},
      {"Delete", [&] { EXPECT_EQ(repo->Delete(ctx, "t1", "abc"), domain::ErrRoleNotFound); }},
      {"ListByTenantAndIDs empty", [&] { EXPECT_TRUE(repo->ListByTenantAndIDs(ctx, "t1", {})->empty()); }},
      {"ListByTenantAndIDs malformed", [&] { EXPECT_TRUE(repo->ListByTenantAndIDs(ctx, "t1", {"abc"})->empty()); }},
      {"ListByKeys empty", [&] { EXPECT_TRUE(repo->ListByKeys(ctx, "t1", {})->empty()); }},
      {"InsertMany empty", [&] { EXPECT_FALSE(repo->InsertMany(ctx, none)); }},
  });
}

TEST_F(RoleRepositoryTest, StoreErrorsComeBackUnchanged) {
  const context::Context dead = repotest::Canceled();
  Role r = role("t1", "viewer");
  // Has to be well formed: a malformed ID would return not found before the canceled context came
  // into play.
  const std::string id = objectid::ObjectID::New().Hex();
  repotest::ExpectCanceled({
      {"Insert", [&] { return repo->Insert(dead, r); }},
      {"GetByKey", [&] { return repo->GetByKey(dead, "t1", "viewer").error(); }},
      {"ListByTenant", [&] { return repo->ListByTenant(dead, "t1").error(); }},
      {"Update", [&] { return repo->Update(dead, "t1", id, RoleUpdate{}).error(); }},
      {"Delete", [&] { return repo->Delete(dead, "t1", id); }},
  });
}

}  // namespace
}  // namespace brimwell::permission::repository
