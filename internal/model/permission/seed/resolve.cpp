#include "internal/model/permission/seed/resolve.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;

namespace {
constexpr int32_t kNone = -1;
}  // namespace

PermissionTree::PermissionTree(const std::vector<Permission>& allPerms) : perms_(allPerms) {
  const size_t n = allPerms.size();
  // All id texts in one buffer: one allocation instead of one per permission.
  idText_.resize(24 * n);
  for (size_t i = 0; i < n; ++i) {
    allPerms[i].ID.WriteHex(&idText_[24 * i]);
  }

  // A flat table of positions, at most half full so probes stay short. With a
  // node-based map, allocating the nodes cost more than all of the walking.
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  slots_.assign(capacity, kNone);
  bool sharedIDs = false;
  for (size_t i = 0; i < n; ++i) {
    int32_t& slot = slots_[slotOf(id(static_cast<int32_t>(i)))];
    sharedIDs |= slot != kNone;
    slot = static_cast<int32_t>(i);
  }
  // Stored ids are unique, so every permission normally stands for itself.
  owner_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    owner_[i] = sharedIDs ? find(id(static_cast<int32_t>(i))) : static_cast<int32_t>(i);
  }
  parent_.resize(n);
  for (size_t i = 0; i < n; ++i) parent_[i] = find(allPerms[i].Parent);

  // Children grouped by the owner position of their parent, keeping allPerms
  // order within each group (a counting sort).
  firstChild_.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    if (parent_[i] != kNone) ++firstChild_[static_cast<size_t>(parent_[i]) + 1];
  }
  for (size_t p = 0; p < n; ++p) firstChild_[p + 1] += firstChild_[p];
  children_.resize(firstChild_[n]);
  std::vector<uint32_t> next(firstChild_.begin(), firstChild_.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    if (parent_[i] != kNone) {
      children_[next[static_cast<size_t>(parent_[i])]++] = static_cast<int32_t>(i);
    } else if (!allPerms[i].Parent.empty()) {
      childrenOfUnknown_[allPerms[i].Parent].push_back(static_cast<int32_t>(i));
    }
  }

  seen_.assign(n, 0);
  descended_.assign(n, 0);
}

size_t PermissionTree::slotOf(std::string_view text) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = std::hash<std::string_view>{}(text) & mask;
  while (slots_[slot] != kNone && id(slots_[slot]) != text) slot = (slot + 1) & mask;
  return slot;
}

int32_t PermissionTree::find(std::string_view text) const {
  if (text.size() != 24) return kNone;
  return slots_[slotOf(text)];
}

void PermissionTree::markFrom(int32_t pos) {
  for (int32_t p = pos == kNone ? kNone : owner_[pos]; p != kNone && !seen_[p]; p = parent_[p]) seen_[p] = 1;
}

void PermissionTree::descendFrom(std::vector<int32_t> pending) {
  // Depth first with an explicit stack of categories still to walk. The order
  // in which leaves are marked does not change the marked set.
  while (!pending.empty()) {
    const int32_t category = pending.back();
    pending.pop_back();
    if (descended_[category]) continue;
    descended_[category] = 1;
    for (uint32_t c = firstChild_[category]; c < firstChild_[category + 1]; ++c) {
      const int32_t child = children_[c];
      if (perms_[child].IsLeaf()) {
        markFrom(child);
      } else {
        pending.push_back(owner_[child]);
      }
    }
  }
}

void markWithParents(std::string_view id, PermissionTree& tree) { tree.markFrom(tree.find(id)); }

void markDescendantLeaves(std::string_view categoryID, PermissionTree& tree) {
  const int32_t pos = tree.find(categoryID);
  if (pos != kNone) {
    tree.descendFrom({tree.owner_[pos]});
    return;
  }
  // A category outside the stored permissions: its children are those whose
  // parent text names it.
  auto children = tree.childrenOfUnknown_.find(categoryID);
  if (children == tree.childrenOfUnknown_.end()) return;
  std::vector<int32_t> pending;
  for (int32_t child : children->second) {
    if (tree.perms_[child].IsLeaf()) {
      tree.markFrom(child);
    } else {
      pending.push_back(tree.owner_[child]);
    }
  }
  tree.descendFrom(std::move(pending));
}

errors::Result<std::vector<std::string>> resolveRolePermissionIDs(const SystemRoleDefinition& role,
                                                                  const std::vector<Permission>& allPerms,
                                                                  const PermissionByName& permByName) {
  PermissionTree tree(allPerms);
  for (const std::string& name : role.PermissionNames) {
    auto found = permByName.find(name);
    if (found == permByName.end()) {
      return format::Errorf("permission seed: catalog missing %q for role %s", name, role.Key);
    }
    const std::string id = found->second.ID.Hex();
    markWithParents(id, tree);
    if (!found->second.IsLeaf()) markDescendantLeaves(id, tree);
  }

  size_t count = 0;
  for (size_t i = 0; i < allPerms.size(); ++i) count += tree.marked(static_cast<int32_t>(i));
  std::vector<std::string> granted;
  granted.reserve(count);
  for (size_t i = 0; i < allPerms.size(); ++i) {
    if (tree.marked(static_cast<int32_t>(i))) granted.emplace_back(tree.id(static_cast<int32_t>(i)));
  }
  return granted;
}

}  // namespace brimwell::permission::seed
