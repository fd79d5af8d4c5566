/*
 * Checks how listed permission names expand into granted ids, over forests built in memory. Tests
 * describe a forest as nodes that name their parents; Forest turns these into permissions linked
 * by id text, and Granted translates the resulting ids back into names, so expectations are plain
 * name lists. The cases run from the default roles over the real catalog to a small tree, missing
 * names, parent cycles and a very deep chain. The deep chain bypasses Forest and builds its
 * permissions directly.
 */
#include "internal/model/permission/seed/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace brimwell::permission::seed {
namespace {

using domain::entity::Permission;
using ::testing::ElementsAreArray;

struct Node {
  std::string name;
  std::string parent;  // a node's name; any other text is stored as is
  bool leaf;
};

// Stored permissions built in memory the way the seed links them: fresh ids,
// parents by id text, sorted by name.
class Forest {
 public:
  // Works in two passes because a node may name a parent that comes later in the list, as cyc.a
  // does with cyc.b: every id has to exist before parents are linked.
  explicit Forest(const std::vector<Node>& nodes) {
    std::map<std::string, std::string> idByName;
    for (const Node& n : nodes) {
      Permission p;
      p.ID = objectid::ObjectID::New();
      p.Name = n.name;
      // A leaf gets both a method and a path, the same condition catalogForest uses to tell
      // leaves; a category gets neither.
      if (n.leaf) {
        p.HTTPMethods = "GET";
        p.HTTPPath = "/" + n.name;
      }
      idByName[n.name] = p.ID.Hex();
      nameByID_[p.ID.Hex()] = n.name;
      all_.push_back(p);
    }
    // all_ is still in the order of nodes here, which lets one index serve both. Sorting has to
    // wait until the parents are set.
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto parent = idByName.find(nodes[i].parent);
      all_[i].Parent = parent != idByName.end() ? parent->second : nodes[i].parent;
    }
    // Results come out in the order of the permissions passed in, so this sort is why the expected
    // lists are alphabetical.
    std::stable_sort(all_.begin(), all_.end(), [](const Permission& a, const Permission& b) { return a.Name < b.Name; });
    for (const Permission& p : all_) byName_[p.Name] = p;
  }

  errors::Result<std::vector<std::string>> Resolve(const std::vector<std::string>& names) const {
    return resolveRolePermissionIDs({"role_under_test", "Role", names}, all_, byName_);
  }

  // The names that Resolve grants, in result order; fails the test on error.
  std::vector<std::string> Granted(const std::vector<std::string>& names) const {
    auto ids = Resolve(names);
    EXPECT_TRUE(ids.ok()) << ids.error().Message();
    std::vector<std::string> out;
    // EXPECT_TRUE records a failure but does not stop, so an error has to be kept from reaching
    // the dereference below.
    if (!ids.ok()) return out;
    for (const std::string& id : *ids) out.push_back(nameByID_.at(id));
    return out;
  }

 private:
  std::vector<Permission> all_;
  PermissionByName byName_;
  std::map<std::string, std::string> nameByID_;
};

Forest catalogForest() {
  auto entries = LoadCatalog();
  EXPECT_TRUE(entries.ok());
  std::vector<Node> nodes;
  for (const CatalogEntry& e : *entries) nodes.push_back({e.Name, e.Parent, !e.HTTPPath.empty() && !e.HTTPMethods.empty()});
  return Forest(nodes);
}

TEST(ResolveRolePermissionIDs, DefaultRolesOverTheCatalog) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"tenant_owner",
       {"member.admin.list", "member.admin.read", "member.admin.status", "member.admin.update", "member.basic.info",
        "member.info.management", "member.info.select", "member.info.update", "permission.assign.write",
        "permission.mapping.write", "permission.policy.reload", "permission.role.management",
        "permission.role.read", "permission.role.write", "system.audit.read", "system.health.read",
        "system.management"}},
      {"tenant_admin",
       {"member.admin.list", "member.admin.read", "member.admin.status", "member.admin.update",
        "member.info.management", "permission.assign.write", "permission.mapping.write",
        "permission.policy.reload", "permission.role.management", "permission.role.read",
        "permission.role.write"}},
      {"member_manager",
       {"member.admin.list", "member.admin.read", "member.admin.status", "member.admin.update",
        "member.info.management"}},
      {"member", {"member.basic.info", "member.info.management", "member.info.select", "member.info.update"}},
      {"viewer",
       {"member.basic.info", "member.info.management", "member.info.select", "permission.role.management",
        "permission.role.read"}},
  };
  // Built once for all roles, which is fine because each Resolve call starts with a PermissionTree
  // of its own and no marks carry over.
  const Forest forest = catalogForest();
  size_t links = 0;
  for (const SystemRoleDefinition& role : DefaultSystemRoles()) {
    SCOPED_TRACE(role.Key);
    std::vector<std::string> granted = forest.Granted(role.PermissionNames);
    // at() throws for a default role without a row in the table, so a new role needs its expected
    // list here.
    EXPECT_THAT(granted, ElementsAreArray(want.at(role.Key)));
    links += granted.size();
  }
  // 17 + 11 + 5 + 4 + 5 over the five roles. The total also catches a row whose role is no longer
  // among the defaults, which the loop alone would pass over.
  EXPECT_EQ(links, 42u);
}

// root
//   cat.a:        a.leaf1, a.leaf2 (which holds the leaf a.leaf2.sub)
//   cat.empty:    no children
//   cat.deep:     cat.deep.inner, a category without leaves
//   r.leaf
// orphan:         a leaf whose parent text names no stored permission
const std::vector<Node> kTree = {
    {"root", "", false},
    {"cat.a", "root", false},
    {"a.leaf1", "cat.a", true},
    {"a.leaf2", "cat.a", true},
    {"a.leaf2.sub", "a.leaf2", true},
    {"cat.empty", "root", false},
    {"cat.deep", "root", false},
    {"cat.deep.inner", "cat.deep", false},
    {"r.leaf", "root", true},
    {"orphan", "5f0000000000000000000000", true},
};

TEST(ResolveRolePermissionIDs, ExpandsNamesOverTheTree) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // a.leaf2.sub is absent because the descent stops at the leaf a.leaf2; root is present as the
  // parent of cat.a.
  const std::vector<std::string> catA = {"a.leaf1", "a.leaf2", "cat.a", "root"};
  const Case cases[] = {
      {"nothing listed", {}, {}},
      {"a leaf brings its ancestors", {"a.leaf1"}, {"a.leaf1", "cat.a", "root"}},
      {"a category brings its leaves", {"cat.a"}, catA},
      {"a leaf listed before its category", {"a.leaf1", "cat.a"}, catA},
      {"repeats and order do not matter", {"cat.a", "a.leaf2", "cat.a", "a.leaf1"}, catA},
      {"a category without children", {"cat.empty"}, {"cat.empty", "root"}},
      {"a category whose subtree holds no leaf", {"cat.deep"}, {"cat.deep", "root"}},
      {"the descent skips leafless categories and what hangs below leaves",
       {"root"},
       {"a.leaf1", "a.leaf2", "cat.a", "r.leaf", "root"}},
      {"a leaf below a leaf is granted when listed", {"a.leaf2.sub"}, {"a.leaf2", "a.leaf2.sub", "cat.a", "root"}},
      {"a parent that names nothing acts as a root", {"orphan"}, {"orphan"}},
  };
  const Forest forest(kTree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(forest.Granted(c.names), ElementsAreArray(c.want));
  }
}

TEST(ResolveRolePermissionIDs, MissingNameFailsWithoutAList) {
  const Forest forest(kTree);
  // The first two names resolve and are marked, but the failure returns no partial list. Names are
  // taken in order, so the error is about "no.such" and "also.missing" is not reached.
  auto ids = forest.Resolve({"a.leaf1", "cat.a", "no.such", "also.missing"});
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(), "permission seed: catalog missing \"no.such\" for role role_under_test");
}

TEST(ResolveRolePermissionIDs, StoredCyclesTerminate) {
  const Forest forest({
      {"cyc.a", "cyc.b", false},
      {"cyc.b", "cyc.a", false},
      {"cyc.leaf", "cyc.b", true},
      {"self", "self", false},
      {"x.leaf", "y.leaf", true},
      {"y.leaf", "x.leaf", true},
  });
  // Going up from cyc.a marks cyc.b and stops on coming back to cyc.a. Going down reaches cyc.leaf
  // through cyc.b, where cyc.a turns up again as a child and is skipped as already walked.
  EXPECT_THAT(forest.Granted({"cyc.a"}), ElementsAreArray({"cyc.a", "cyc.b", "cyc.leaf"}));
  EXPECT_THAT(forest.Granted({"self"}), ElementsAreArray({"self"}));
  // Both are leaves, so there is no descent; the upward walk marks x.leaf, then y.leaf, and ends
  // at the mark on x.leaf.
  EXPECT_THAT(forest.Granted({"x.leaf"}), ElementsAreArray({"x.leaf", "y.leaf"}));
}

TEST(ResolveRolePermissionIDs, DeepChainDoesNotExhaustTheStack) {
  // A chain of categories far deeper than a call stack would take, with one
  // leaf at the bottom. Ids come from a counter to keep the set-up cheap.
  constexpr uint32_t kDepth = 100000;
  std::vector<Permission> chain(kDepth + 1);
  for (uint32_t i = 0; i <= kDepth; ++i) {
    // The counter goes into the last four bytes, highest first: i = 258 gives 1 and 2 in bytes 10
    // and 11. Byte 0 is set so that the first id is not all zeros.
    chain[i].ID.bytes[8] = static_cast<uint8_t>(i >> 24);
    chain[i].ID.bytes[9] = static_cast<uint8_t>(i >> 16);
    chain[i].ID.bytes[10] = static_cast<uint8_t>(i >> 8);
    chain[i].ID.bytes[11] = static_cast<uint8_t>(i);
    chain[i].ID.bytes[0] = 1;
    chain[i].Name = "c" + std::to_string(i);
    if (i > 0) chain[i].Parent = chain[i - 1].ID.Hex();
  }
  // Makes the last link of the chain a leaf. Without one the descent would mark nothing, and only
  // c0 would be granted.
  chain[kDepth].HTTPMethods = "GET";
  chain[kDepth].HTTPPath = "/bottom";
  // The resolver looks up just the names the role lists, so one entry is enough here and saves
  // copying the whole chain.
  const PermissionByName byName = {{chain[0].Name, chain[0]}};
  auto ids = resolveRolePermissionIDs({"deep", "Deep", {chain[0].Name}}, chain, byName);
  ASSERT_TRUE(ids.ok());
  // All 100000 categories and the leaf: once the descent reaches the bottom, the climb from the
  // leaf marks everything up to c0.
  EXPECT_EQ(ids->size(), static_cast<size_t>(kDepth) + 1);
}

}  // namespace
}  // namespace brimwell::permission::seed
