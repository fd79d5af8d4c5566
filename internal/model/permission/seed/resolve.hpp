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

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The working state of one resolution: the forest of `allPerms` with parent
// and child links resolved from id texts to positions, and the marks made so
// far. It refers to `allPerms`, which must outlive it.
class PermissionTree {
 public:
  explicit PermissionTree(const std::vector<domain::entity::Permission>& allPerms);

  // The position of the permission with id text `id`, or -1 when no stored
  // permission has it. When several share an id, the last one stands for all.
  int32_t find(std::string_view id) const;

  // The id text of the permission at `pos`.
  std::string_view id(int32_t pos) const { return {&idText_[24 * static_cast<size_t>(pos)], 24}; }

  // Whether the id text of the permission at `pos` has been marked.
  bool marked(int32_t pos) const { return seen_[static_cast<size_t>(owner_[pos])] != 0; }

 private:
  friend void markWithParents(std::string_view id, PermissionTree& tree);
  friend void markDescendantLeaves(std::string_view categoryID, PermissionTree& tree);
  void markFrom(int32_t pos);
  size_t slotOf(std::string_view id) const;
  void descendFrom(std::vector<int32_t> pending);

  const std::vector<domain::entity::Permission>& perms_;
  std::string idText_;                 // 24 characters per permission, in allPerms order
  std::vector<int32_t> slots_;         // open-addressing table of positions by id text; -1 is free
  std::vector<int32_t> owner_;         // position that stands for each permission's id text
  std::vector<int32_t> parent_;        // owner position of the parent; -1 for a root or an unknown parent
  std::vector<uint32_t> firstChild_;   // children of owner p: children_[firstChild_[p] .. firstChild_[p + 1])
  std::vector<int32_t> children_;      // in allPerms order under each parent
  std::unordered_map<std::string_view, std::vector<int32_t>> childrenOfUnknown_;  // parent texts that name no stored id
  std::vector<uint8_t> seen_;          // by owner position
  std::vector<uint8_t> descended_;     // by owner position: categories already walked
};

// Marks `id` and its ancestors, walking up until an id already marked, a
// root, or a parent text that names no stored permission. Marking an id that
// no stored permission has changes nothing that a result can show.
void markWithParents(std::string_view id, PermissionTree& tree);

// Marks, with their ancestors, the leaves reachable below the category `id`
// through categories. A category already walked in this resolution is
// skipped, which bounds the walk on stored cycles and, since marks only ever
// grow and each mark brings its ancestors, changes nothing otherwise. The walk
// keeps its own stack, so deep forests do not exhaust the call stack.
void markDescendantLeaves(std::string_view categoryID, PermissionTree& tree);

}  // namespace brimwell::permission::seed
