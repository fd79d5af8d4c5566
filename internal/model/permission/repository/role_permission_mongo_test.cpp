/*
 * Runs the role-permission repository against a store and checks both its answers and the
 * documents left behind. Tests insert links through the repository, call the method under test,
 * then read back through linked or straight from the collection, where ids and repeats show. An
 * errors::Error is true on failure, so ASSERT_FALSE or EXPECT_FALSE around a call means that it
 * succeeded. The unique index is absent until a test calls migrate, which one test needs and
 * another relies on not having.
 */
#include "internal/model/permission/repository/role_permission_mongo.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/repository.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::RolePermission;
using Strings = std::vector<std::string>;

const std::string kRole = "65a1b2c3d4e5f60718293a4b";
const std::string kP1 = "65a1b2c3d4e5f60718290001", kP2 = "65a1b2c3d4e5f60718290002",
                  kP3 = "65a1b2c3d4e5f60718290003";

RolePermission link(std::string tenant, std::string role, std::string permission) {
  // ID and both times stay unset, so the insert has to fill them.
  RolePermission rp;
  rp.TenantID = std::move(tenant);
  rp.RoleID = std::move(role);
  rp.PermissionID = std::move(permission);
  return rp;
}

Strings permissionIDs(const std::vector<RolePermission>& links) {
  Strings out;
  for (const RolePermission& rp : links) out.push_back(rp.PermissionID);
  return out;
}

// The base gets the class, its factory and its index method, but does not build the index by
// itself: the sync test can store equal links only for that reason.
class RolePermissionRepositoryTest
    : public repotest::RepositoryFixture<rolePermissionRepository, NewRolePermissionRepository,
                                         &rolePermissionRepository::Index20260521001UP> {
 protected:
  // The permission ids linked to kRole in `tenant`, as stored.
  Strings linked(const std::string& tenant = "t1") {
    auto links = repo->ListByRole(ctx, tenant, kRole);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and fit void
    // functions only. A failed read therefore goes on and gives an empty list.
    EXPECT_TRUE(links.ok());
    return links.ok() ? permissionIDs(*links) : Strings{};
  }
};

TEST_F(RolePermissionRepositoryTest, SetForRoleReplacesTheRolesLinksInItsTenant) {
  std::vector<RolePermission> old;
  for (int i = 0; i < 5; ++i) old.push_back(link("t1", kRole, objectid::ObjectID::New().Hex()));
  old.push_back(link("t2", kRole, kP1));
  // BulkInsert also writes the new ids back into old, which the id count below needs.
  ASSERT_FALSE(repo->BulkInsert(ctx, old));

  ASSERT_FALSE(repo->SetForRole(ctx, "t1", kRole, {kP1, kP2, kP3}));
  const auto docs = db().Documents("role_permissions", R"({"tenant_id": "t1"})");
  ASSERT_EQ(docs.size(), 3u);
  std::set<std::string> ids;
  for (const auto& doc : docs) {
    // Comparing vectors fixes the order of the stored fields as well as their names.
    EXPECT_EQ(testsupport::Keys(doc),
              (Strings{"_id", "tenant_id", "role_id", "permission_id", "create_at", "update_at"}));
    EXPECT_EQ(repotest::TextOf(doc, "role_id"), kRole);
    EXPECT_EQ(repotest::Int64Of(doc, "create_at"), repotest::Int64Of(docs[0], "create_at"));
    EXPECT_EQ(repotest::Int64Of(doc, "update_at"), repotest::Int64Of(docs[0], "create_at"));
    ids.insert(repotest::IDOf(doc));
  }
  // old holds 5 links in t1 and 1 in t2, so the set reaches 3 + 6 = 9 only if no new id repeats an
  // old one.
  for (const RolePermission& rp : old) ids.insert(rp.ID.Hex());
  EXPECT_EQ(ids.size(), 3u + old.size());  // every new link has a fresh id
  EXPECT_EQ(linked(), (Strings{kP1, kP2, kP3}));

  ASSERT_FALSE(repo->SetForRole(ctx, "t1", kRole, {}));
  EXPECT_TRUE(linked().empty());
  EXPECT_EQ(linked("t2"), (Strings{kP1}));  // the same role id in another tenant keeps its links
}

TEST_F(RolePermissionRepositoryTest, SyncForRoleKeepsWhatStaysAddsWhatIsMissingAndRemovesTheRest) {
  // Stored: P1, P2 twice (as racing runs left it without the unique index),
  // a link to another permission, and the same role id in another tenant.
  const std::string other = objectid::ObjectID::New().Hex();
  std::vector<RolePermission> stored = {link("t1", kRole, kP1), link("t1", kRole, kP2), link("t1", kRole, kP2),
                                        link("t1", kRole, other), link("t2", kRole, kP1)};
  ASSERT_FALSE(repo->BulkInsert(ctx, stored));

  // Of the four t1 links, the one to other and the second P2 go, and P3 comes in, which makes
  // three.
  ASSERT_FALSE(repo->SyncForRole(ctx, "t1", kRole, {kP1, kP2, kP3}));
  std::set<std::string> ids;
  // A multiset, because a set would hide a second P2 left behind.
  std::multiset<std::string> perms;
  for (const auto& doc : db().Documents("role_permissions", R"({"tenant_id": "t1"})")) {
    ids.insert(repotest::IDOf(doc));
    perms.insert(repotest::TextOf(doc, "permission_id").value_or(""));
  }
  EXPECT_EQ(perms, (std::multiset<std::string>{kP1, kP2, kP3}));
  EXPECT_TRUE(ids.contains(stored[0].ID.Hex())) << "a link that stays keeps its record";
  EXPECT_TRUE(ids.contains(stored[1].ID.Hex())) << "of two equal links the first stays";

  // Already in sync: one read and nothing written.
  EXPECT_EQ(repotest::StoreLogs([&] { EXPECT_FALSE(repo->SyncForRole(ctx, "t1", kRole, {kP3, kP1, kP2})); }).size(),
            1u);
  // With nothing to keep, the $nin list is empty and matches each link of the role in t1.
  ASSERT_FALSE(repo->SyncForRole(ctx, "t1", kRole, {}));
  EXPECT_TRUE(linked().empty());
  EXPECT_EQ(linked("t2"), (Strings{kP1}));  // the same role id in another tenant keeps its links
}

TEST_F(RolePermissionRepositoryTest, PruneLinksRemovesWhatEachEntryNamesInOneRequest) {
  const std::string role2 = objectid::ObjectID::New().Hex();
  std::vector<RolePermission> stored = {link("t1", kRole, kP1), link("t1", kRole, kP2), link("t1", kRole, kP3),
                                        link("t1", kRole, kP1), link("t1", role2, kP1),  link("t1", role2, kP2),
                                        link("t2", kRole, kP3)};
  ASSERT_FALSE(repo->BulkInsert(ctx, stored));

  const std::vector<domain::repository::LinkPrune> prunes = {
      {kRole, {kP1, kP2}, {stored[3].ID}},  // P3 goes, and the second link to P1
      {role2, {}, {}},                      // every link goes
  };
  // One log entry for two prunes shows that both filters went out together.
  EXPECT_EQ(repotest::StoreLogs([&] { EXPECT_FALSE(repo->PruneLinks(ctx, "t1", prunes)); }).size(), 1u);
  std::set<std::string> left;
  for (const auto& doc : db().Documents("role_permissions", R"({"tenant_id": "t1"})")) left.insert(repotest::IDOf(doc));
  // Counting from 0, the entry for kRole takes links 2 and 3 and the entry for role2 takes 4 and
  // 5, so of the six in t1 only 0 and 1 are left.
  EXPECT_EQ(left, (std::set<std::string>{stored[0].ID.Hex(), stored[1].ID.Hex()}));
  EXPECT_EQ(linked("t2"), (Strings{kP3})) << "another tenant's links stay";
}

TEST_F(RolePermissionRepositoryTest, DuplicateLinksCountAsWrittenAndStopTheBulkInsert) {
  // The duplicate rule rests on the unique index, so it has to exist before the first insert.
  ASSERT_FALSE(migrate());
  RolePermission existing = link("t1", kRole, kP2);
  // A time the current clock would not give: finding 7 again below shows that the second insert
  // did not overwrite the record.
  existing.CreateAt = 7;
  existing.UpdateAt = 7;
  ASSERT_FALSE(repo->Insert(ctx, existing));

  RolePermission again = link("t1", kRole, kP2);
  EXPECT_FALSE(repo->Insert(ctx, again));
  const auto stored = db().Documents("role_permissions");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(repotest::IDOf(stored[0]), existing.ID.Hex());
  EXPECT_EQ(repotest::Int64Of(stored[0], "update_at"), 7);

  std::vector<RolePermission> three = {link("t1", kRole, kP1), link("t1", kRole, kP2), link("t1", kRole, kP3)};
  // P1 is written, P2 is rejected and stops the rest, and the call still reports success.
  EXPECT_FALSE(repo->BulkInsert(ctx, three));
  EXPECT_EQ(linked(), (Strings{kP2, kP1}));  // the one after the rejected link was not written

  // A repeated id in the list: links up to its second occurrence, then nothing.
  EXPECT_FALSE(repo->SetForRole(ctx, "t1", kRole, {kP1, kP2, kP1, kP3}));
  EXPECT_EQ(linked(), (Strings{kP1, kP2}));
}

TEST_F(RolePermissionRepositoryTest, BulkInsertFillsEachRecordWithOneTime) {
  std::vector<RolePermission> links = {link("t1", kRole, kP1), link("t1", kRole, kP2)};
  // A creation time set by the caller is kept, while the unset update time of the same record
  // still gets the shared one.
  links[1].CreateAt = 5;
  ASSERT_FALSE(repo->BulkInsert(ctx, links));
  EXPECT_FALSE(links[0].ID.IsZero());
  EXPECT_NE(links[0].ID, links[1].ID);
  EXPECT_EQ(links[0].CreateAt, links[0].UpdateAt);
  EXPECT_EQ(links[1].UpdateAt, links[0].UpdateAt);
  EXPECT_EQ(links[1].CreateAt, 5);
}

TEST_F(RolePermissionRepositoryTest, DeletesAndListsByTenantRoleAndPermission) {
  const std::string other = objectid::ObjectID::New().Hex();
  std::vector<RolePermission> links = {link("t1", kRole, kP1), link("t1", other, kP1), link("t2", kRole, kP1),
                                       link("t1", kRole, kP2)};
  ASSERT_FALSE(repo->BulkInsert(ctx, links));

  // Links 0, 1 and 3 match, which makes 3; an id that names no role adds nothing and raises no
  // error.
  auto byRoles = repo->ListByRoles(ctx, "t1", {kRole, other, "not-a-role"});
  ASSERT_TRUE(byRoles.ok());
  EXPECT_EQ(byRoles->size(), 3u);
  auto byTenant = repo->ListByTenant(ctx, "t2");
  ASSERT_TRUE(byTenant.ok());
  EXPECT_EQ(permissionIDs(*byTenant), (Strings{kP1}));

  // kP1 is in links 0, 1 and 2, across two tenants. Only the t1 link to P2 is left for
  // DeleteByRole.
  auto removed = repo->DeleteByPermission(ctx, kP1);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 3);  // in every tenant
  EXPECT_EQ(*repo->DeleteByPermission(ctx, kP1), 0);
  EXPECT_FALSE(repo->DeleteByRole(ctx, "t1", kRole));
  EXPECT_FALSE(repo->DeleteByRole(ctx, "t1", kRole));  // nothing left: still success
  EXPECT_EQ(db().Count("role_permissions"), 0);
}

TEST_F(RolePermissionRepositoryTest, EmptyListsSendNothing) {
  // Each of these gets an empty list and must answer without asking the store.
  repotest::ExpectNoRequests({
      {"BulkInsert", [&] {
         std::vector<RolePermission> none;
         EXPECT_FALSE(repo->BulkInsert(ctx, none));
       }},
      {"ListByRoles", [&] { EXPECT_TRUE(repo->ListByRoles(ctx, "t1", {})->empty()); }},
      {"PruneLinks", [&] { EXPECT_FALSE(repo->PruneLinks(ctx, "t1", {})); }},
  });
  // An empty permission list still clears the role: one request.
  EXPECT_EQ(repotest::StoreLogs([&] { EXPECT_FALSE(repo->SetForRole(ctx, "t1", kRole, {})); }).size(), 1u);
}

TEST_F(RolePermissionRepositoryTest, StoreErrorsComeBackUnchanged) {
  // Canceled before the first call, so each request fails, and duplicateIsSuccess must let that
  // error through because it is no duplicate.
  const context::Context dead = repotest::Canceled();
  RolePermission one = link("t1", kRole, kP1);
  std::vector<RolePermission> many = {link("t1", kRole, kP2)};
  repotest::ExpectCanceled({
      {"Insert", [&] { return repo->Insert(dead, one); }},
      {"BulkInsert", [&] { return repo->BulkInsert(dead, many); }},
      {"SetForRole", [&] { return repo->SetForRole(dead, "t1", kRole, {kP1}); }},
      {"DeleteByPermission", [&] { return repo->DeleteByPermission(dead, kP1).error(); }},
      {"ListByRole", [&] { return repo->ListByRole(dead, "t1", kRole).error(); }},
  });
}

}  // namespace
}  // namespace brimwell::permission::repository
