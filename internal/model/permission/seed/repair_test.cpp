// PlanRepair over hand-made states: what each fault costs in writes, and
// that the state after those writes is the clean one.
#include "internal/model/permission/seed/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace brimwell::permission::seed {
namespace {

using domain::entity::Permission;
using domain::entity::Role;
using domain::entity::RolePermission;
using domain::entity::UserRole;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const char kTenant[] = "tn_repair";

// Ids that sort by their number, as ids made later do.
objectid::ObjectID ID(int n) {
  // 16 fixed digits and 8 from n make the 24 of an id, and the 25th char holds the terminator.
  // ID(10) ends in 0000000a.
  char hex[25];
  std::snprintf(hex, sizeof hex, "65f0000000000000%08x", n);
  return *objectid::ObjectID::FromHex(hex);
}
std::string Hex(int n) { return ID(n).Hex(); }

const std::vector<CatalogEntry> kCatalog = {
    {"member", "", "", "", "", "", ""},
    {"member.info", "member", "GET", "/members", "", "", ""},
    {"member.edit", "member", "PUT", "/members", "", "", ""},
};

// Sets only the id, name, parent and creation time. The HTTP fields keep their defaults although
// kCatalog gives two entries a method and a path, and the healthy case still expects nothing to
// repair.
Permission Perm(int id, const std::string& name, const std::string& parent, int64_t created) {
  Permission p;
  p.ID = ID(id);
  p.Name = name;
  p.Parent = parent;
  p.CreateAt = created;
  return p;
}
// Every role built here is flagged IsSystem, even one with the key "custom", so a test that
// expects a role to be left alone rests on its key and not on the flag.
Role RoleOf(int id, const std::string& key, int64_t created) {
  Role r;
  r.ID = ID(id);
  r.TenantID = kTenant;
  r.Key = key;
  r.IsSystem = true;
  r.CreateAt = created;
  return r;
}
RolePermission Link(int id, int role, int perm) {
  RolePermission l;
  l.ID = ID(id);
  l.TenantID = kTenant;
  l.RoleID = Hex(role);
  l.PermissionID = Hex(perm);
  return l;
}
UserRole Grant(int id, const std::string& uid, int role) {
  UserRole g;
  g.ID = ID(id);
  g.TenantID = kTenant;
  g.UID = uid;
  g.RoleID = Hex(role);
  return g;
}

// A clean seed of kCatalog for two roles: permissions 1-3, roles 10 and 11,
// links 20-22, one grant of role 11.
SeedState Clean() {
  // The grants stay empty here. The parameterised test adds grant 30 of role 11 itself, and the
  // other tests run without one. Every row that has a creation time gets 100, so a fault can add
  // an older copy (50) or a newer one (200).
  SeedState s;
  s.permissions = {Perm(1, "member", "", 100), Perm(2, "member.info", Hex(1), 100), Perm(3, "member.edit", Hex(1), 100)};
  s.roles = {RoleOf(10, "tenant_owner", 100), RoleOf(11, "tenant_admin", 100)};
  s.links = {Link(20, 10, 2), Link(21, 10, 3), Link(22, 11, 2)};
  return s;
}

// The state as names: "name<-parent name", "key", "key->permission name", "uid->key".
struct Shape {
  // Multisets keep duplicates, so a copy that survives a repair makes the shapes differ.
  std::multiset<std::string> permissions, roles, links, grants;
};
// Replaces ids by names, so two states compare equal whichever copy of a row was kept. In Clean(),
// permission 2 becomes "member.info<-member" and link 20 becomes "tenant_owner->member.info".
Shape ShapeOf(const SeedState& s) {
  std::map<std::string, std::string> permName, roleKey;
  for (const Permission& p : s.permissions) permName[p.ID.Hex()] = p.Name;
  for (const Role& r : s.roles) roleKey[r.ID.Hex()] = r.Key;
  auto name = [](const std::map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    // A reference to a missing row shows as its id in angle brackets and so cannot match a clean
    // shape. An empty id gives an empty name, as in "member<-" for a root.
    return it == m.end() ? (id.empty() ? std::string() : "<" + id + ">") : it->second;
  };
  Shape out;
  for (const Permission& p : s.permissions) out.permissions.insert(p.Name + "<-" + name(permName, p.Parent));
  for (const Role& r : s.roles) out.roles.insert(r.Key);
  for (const RolePermission& l : s.links) out.links.insert(name(roleKey, l.RoleID) + "->" + name(permName, l.PermissionID));
  for (const UserRole& g : s.grants) out.grants.insert(g.UID + "->" + name(roleKey, g.RoleID));
  return out;
}

struct Case {
  const char* name;
  std::function<void(SeedState&)> fault;  // applied to Clean()
  RepairReport report;
  std::vector<std::string> removedPermissions, removedRoles;
  // Cases that leave this out expect the one grant the test starts with. A case that adds another
  // user's grant has to list the full result.
  std::multiset<std::string> grants = {"k6-admin->tenant_admin"};  // afterwards
};

class PlanRepairTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanRepairTest, GivesTheCleanShapeWithTheFewestWrites) {
  const Case& c = GetParam();
  SeedState state = Clean();
  state.grants = {Grant(30, "k6-admin", 11)};
  // Taken before the fault is applied, as it is what the repaired state has to match.
  const Shape clean = ShapeOf(state);
  c.fault(state);

  RepairPlan plan = PlanRepair(state, kCatalog, kTenant);
  EXPECT_EQ(plan.report, c.report) << plan.report.String();
  EXPECT_EQ(plan.removedPermissions, c.removedPermissions);
  EXPECT_EQ(plan.removedRoles, c.removedRoles);
  // No store is involved: plan.after is the state the planner itself says its writes lead to.
  const Shape after = ShapeOf(plan.after);
  EXPECT_EQ(after.permissions, clean.permissions);
  EXPECT_EQ(after.roles, clean.roles);
  EXPECT_EQ(after.links, clean.links);
  EXPECT_EQ(after.grants, c.grants);
  // Planning again over the result catches a repair that leaves work behind or would keep
  // rewriting the same rows.
  EXPECT_TRUE(PlanRepair(plan.after, kCatalog, kTenant).Empty()) << "a second repair finds nothing";
}

// Arguments follow the field order of RepairReport, so each row of numbers below reads in that
// order.
RepairReport Report(int perms, int parents, int roles, int linksMoved, int linksRemoved, int grantsMoved,
                    int grantsRemoved) {
  return RepairReport{perms, parents, roles, linksMoved, linksRemoved, grantsMoved, grantsRemoved};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlanRepairTest,
    ::testing::Values(
        Case{"healthy", [](SeedState&) {}, {}, {}, {}},
        Case{"permission_copies_with_a_child_and_links",
             [](SeedState& s) {
               // Copies 4 and 5 are newer than 1 and 2, so both go. Only member.edit needs a new
               // parent, since 5, the other child of 4, is itself removed. Link 22 moves from 5 to
               // 2, while link 23 would repeat link 20 (role 10 to permission 2) and is removed.
               s.permissions.push_back(Perm(4, "member", "", 200));
               s.permissions.push_back(Perm(5, "member.info", Hex(4), 200));
               s.permissions[2].Parent = Hex(4);   // member.edit hangs below the copy
               s.links[2].PermissionID = Hex(5);   // the admin's only link to member.info is to the copy
               s.links.push_back(Link(23, 10, 5));  // the owner links both
             },
             Report(2, 1, 0, 1, 1, 0, 0),
             {Hex(4), Hex(5)},
             {}},
        Case{"older_copy_is_kept_even_when_read_second",
             [](SeedState& s) {
               // Permission 1 now dates from 300 and its copy 4 from 50, so 4 stays despite its
               // higher id and later place. Both children pointed at 1, which gives the two parent
               // fixes.
               s.permissions[0].CreateAt = 300;
               s.permissions.insert(s.permissions.begin() + 1, Perm(4, "member", "", 50));
             },
             Report(1, 2, 0, 0, 0, 0, 0),
             {Hex(1)},
             {}},
        Case{"parents_empty_by_name_or_on_a_root",
             [](SeedState& s) {
               // Three kinds of wrong parent, one fix each: a root that has a parent, a child that
               // has none, and a child that holds its parent's name where the id text belongs.
               s.permissions[0].Parent = Hex(3);
               s.permissions[1].Parent = "";
               s.permissions[2].Parent = "member";
             },
             Report(0, 3, 0, 0, 0, 0, 0),
             {},
             {}},
        Case{"second_role_copy_without_grants_and_links",
             [](SeedState& s) { s.roles.push_back(RoleOf(12, "tenant_owner", 200)); },
             Report(0, 0, 1, 0, 0, 0, 0),
             {},
             {Hex(12)}},
        Case{"role_the_grant_points_at_is_kept_and_gets_the_links",
             [](SeedState& s) {
               // Role 12 is older (50 against 100), but grant 30 points at role 11, and that
               // outweighs age. Link 22 then has to move to role 11, or the kept role would end up
               // without permissions.
               s.roles.push_back(RoleOf(12, "tenant_admin", 50));  // older, but not granted
               s.links[2].RoleID = Hex(12);                       // its link is the only one
             },
             Report(0, 0, 1, 1, 0, 0, 0),
             {},
             {Hex(12)}},
        Case{"grants_of_a_removed_copy_move_or_go",
             [](SeedState& s) {
               // The older role 11 stays although the copy has more grants. Grant 31 repeats grant
               // 30 and goes. Of 32 and 33, both for k6-other, one moves and the other goes: one
               // moved, two removed. Link 23 repeats link 22 on the kept role, so it is removed
               // rather than moved.
               s.roles.push_back(RoleOf(12, "tenant_admin", 200));
               s.grants.push_back(Grant(31, "k6-admin", 12));  // held on the kept one too
               s.grants.push_back(Grant(32, "k6-other", 12));
               s.grants.push_back(Grant(33, "k6-other", 12));
               s.links.push_back(Link(23, 12, 2));
             },
             Report(0, 0, 1, 0, 1, 1, 2),
             {},
             {Hex(12)},
             {"k6-admin->tenant_admin", "k6-other->tenant_admin"}},
        Case{"second_link_and_second_grant",
             [](SeedState& s) {
               // Repeated rows are dropped even when no role or permission has a copy: link 23
               // equals link 21, and grant 31 equals grant 30.
               s.links.push_back(Link(23, 10, 3));
               s.grants.push_back(Grant(31, "k6-admin", 11));
             },
             Report(0, 0, 0, 0, 1, 0, 1),
             {},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanRepairTest, OnlySystemRoleKeysAreMergedAndOnlyTheirGrantsRead) {
  SeedState state = Clean();
  state.roles.push_back(RoleOf(12, "custom", 100));
  state.roles.push_back(RoleOf(13, "custom", 200));
  // Neither the two "custom" roles, which share a key that is not a system role's, nor the single
  // owner and admin roles call for reading grants.
  EXPECT_THAT(RolesNeedingGrants(state.roles), IsEmpty());
  EXPECT_TRUE(PlanRepair(state, kCatalog, kTenant).Empty());

  state.roles.push_back(RoleOf(14, "viewer", 100));
  state.roles.push_back(RoleOf(15, "viewer", 200));
  // Both copies are listed, as the grants of each bear on which one is kept.
  EXPECT_THAT(RolesNeedingGrants(state.roles), ElementsAre(Hex(14), Hex(15)));
}

TEST(PlanRepairTest, WritesComeInAnOrderThatNeverStrandsAReader) {
  SeedState state = Clean();
  state.permissions.push_back(Perm(4, "member", "", 200));
  // member.info now hangs below the newer copy 4, and role 11 is linked to that copy, so removing
  // it takes a parent fix and a link move.
  state.permissions[1].Parent = Hex(4);
  state.links.push_back(Link(23, 11, 4));
  RepairPlan plan = PlanRepair(state, kCatalog, kTenant);
  ASSERT_EQ(plan.parents.size(), 1u);
  EXPECT_EQ(plan.parents[0].PermissionID, Hex(2));
  EXPECT_EQ(plan.parents[0].Parent, Hex(1));
  // A moved link is planned as a new row plus the removal of the old one. WriteRepair inserts
  // before it deletes, so role 11 is linked to one of the two "member" rows throughout.
  ASSERT_EQ(plan.newLinks.size(), 1u);
  EXPECT_TRUE(plan.newLinks[0].ID.IsZero()) << "the repository gives new links their ids";
  EXPECT_EQ(plan.newLinks[0].RoleID, Hex(11));
  EXPECT_EQ(plan.newLinks[0].PermissionID, Hex(1));
  EXPECT_THAT(plan.removedLinks, UnorderedElementsAre(Hex(23)));
  // The move counts once, under links_moved; links_removed stays 0 although link 23 is on the
  // removal list.
  EXPECT_EQ(plan.report.String(),
            "permissions=1 parents=1 roles=0 links_moved=1 links_removed=0 grants_moved=0 grants_removed=0");
}

}  // namespace
}  // namespace brimwell::permission::seed
