// Expansion of a role's permission names into the ids it is to hold.
//
// The expansion works on the stored permission forest, where each permission
// holds its parent's id text. A listed leaf grants itself and its ancestors. A
// listed category grants itself, its ancestors and every leaf reachable below
// it through categories, each with the ancestors on its way up; the descent
// never passes through a leaf, so a permission hanging below a leaf is granted
// only when it (or something below it) is listed itself.
//
// Everything runs in memory over what the caller loaded; the store is never
// touched.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/library/errors/result.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/seed/catalog.hpp"

namespace brimwell::permission::seed {

// Stored permissions by name.
using PermissionByName = std::unordered_map<std::string, domain::entity::Permission>;

// The id texts of the permissions that `role` grants, in the order of
// `allPerms` (which the caller sorts by name), each once. `permByName` covers
// the same permissions. Fails with "permission seed: catalog missing %q for
// role %s" at the first listed name that no stored permission bears.
//
// Runs in time linear in the number of stored permissions. Stored parent
// links that form a cycle do not hang it: every category is descended into at
// most once per call, which on a cycle-free forest changes nothing.
errors::Result<std::vector<std::string>> resolveRolePermissionIDs(const SystemRoleDefinition& role,
                                                                  const std::vector<domain::entity::Permission>& allPerms,
                                                                  const PermissionByName& permByName);

// Working state of one resolution. The views refer to the id texts and parent
// texts that the resolution built from its permissions, and live no longer.
struct ChildRef {
  std::string_view ID;  // the child's id text
  bool Leaf;            // IsLeaf of the child
};
using ParentByID = std::unordered_map<std::string_view, std::string_view>;
using ChildrenByParent = std::unordered_map<std::string_view, std::vector<ChildRef>>;
using IDSet = std::unordered_set<std::string_view>;

// Marks `id` and its ancestors, walking up until an id already marked, an
// empty parent, or one step past a parent text that names no stored
// permission (that text is marked but is not a stored id).
void markWithParents(std::string_view id, const ParentByID& parentByID, IDSet& seen);

// Marks, with their ancestors, the leaves reachable below the category
// `categoryID` through categories. `descended` holds the categories already
// walked in this resolution; they are skipped, which bounds the walk on stored
// cycles. The walk keeps its own stack, so deep forests do not exhaust the
// call stack.
void markDescendantLeaves(std::string_view categoryID, const ChildrenByParent& childrenByParent,
                          const ParentByID& parentByID, IDSet& seen, IDSet& descended);

}  // namespace brimwell::permission::seed
