#include "internal/model/permission/seed/resolve.hpp"

#include <deque>

#include "internal/library/format/format.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;

void markWithParents(std::string_view id, const ParentByID& parentByID, IDSet& seen) {
  while (!id.empty() && seen.insert(id).second) {
    auto parent = parentByID.find(id);
    id = parent == parentByID.end() ? std::string_view{} : parent->second;
  }
}

void markDescendantLeaves(std::string_view categoryID, const ChildrenByParent& childrenByParent,
                          const ParentByID& parentByID, IDSet& seen, IDSet& descended) {
  // Depth first with an explicit stack. The order in which leaves are marked
  // does not change the marked set: each mark adds an id with all of its
  // ancestors, whatever was marked before.
  std::vector<std::string_view> pending{categoryID};
  while (!pending.empty()) {
    std::string_view category = pending.back();
    pending.pop_back();
    if (!descended.insert(category).second) continue;
    auto children = childrenByParent.find(category);
    if (children == childrenByParent.end()) continue;
    for (auto it = children->second.rbegin(); it != children->second.rend(); ++it) {
      if (it->Leaf) {
        markWithParents(it->ID, parentByID, seen);
      } else {
        pending.push_back(it->ID);
      }
    }
  }
}

errors::Result<std::vector<std::string>> resolveRolePermissionIDs(const SystemRoleDefinition& role,
                                                                  const std::vector<Permission>& allPerms,
                                                                  const PermissionByName& permByName) {
  std::vector<std::string> ids;
  ids.reserve(allPerms.size());
  for (const Permission& p : allPerms) ids.push_back(p.ID.Hex());

  ParentByID parentByID;
  ChildrenByParent childrenByParent;
  parentByID.reserve(allPerms.size());
  childrenByParent.reserve(allPerms.size());
  for (size_t i = 0; i < allPerms.size(); ++i) {
    parentByID.insert_or_assign(ids[i], allPerms[i].Parent);
    childrenByParent[allPerms[i].Parent].push_back({ids[i], allPerms[i].IsLeaf()});
  }

  IDSet seen;
  IDSet descended;
  seen.reserve(4 * role.PermissionNames.size());
  // Id texts of listed permissions that are missing from allPerms; they are
  // marked like any other but cannot reach the result.
  std::deque<std::string> outside;
  for (const std::string& name : role.PermissionNames) {
    auto found = permByName.find(name);
    if (found == permByName.end()) {
      return format::Errorf("permission seed: catalog missing %q for role %s", name, role.Key);
    }
    std::string hex = found->second.ID.Hex();
    auto stored = parentByID.find(hex);
    std::string_view id = stored != parentByID.end() ? stored->first : outside.emplace_back(std::move(hex));
    markWithParents(id, parentByID, seen);
    if (!found->second.IsLeaf()) markDescendantLeaves(id, childrenByParent, parentByID, seen, descended);
  }

  std::vector<std::string> granted;
  granted.reserve(seen.size());
  for (size_t i = 0; i < allPerms.size(); ++i) {
    if (seen.contains(ids[i])) granted.push_back(ids[i]);
  }
  return granted;
}

}  // namespace brimwell::permission::seed
