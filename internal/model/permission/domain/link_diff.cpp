/*
 * Compares links in two passes over one shared set of covered permission ids: stored links fill
 * it, then wanted ids not yet in it are reported missing.
 */
#include "internal/model/permission/domain/link_diff.hpp"

#include <unordered_set>

namespace brimwell::permission::domain {

LinkDiff DiffLinks(const std::vector<entity::RolePermission>& stored, const std::vector<std::string>& wanted) {
  const std::unordered_set<std::string> want(wanted.begin(), wanted.end());
  std::unordered_set<std::string> have;
  LinkDiff diff;
  for (const entity::RolePermission& link : stored) {
    if (!want.contains(link.PermissionID)) {
      diff.RemoveAny = true;
    } else if (!have.insert(link.PermissionID).second) {
      diff.RemoveAny = true;
      diff.Repeated.push_back(link.ID);
    }
  }
  for (const std::string& id : wanted) {
    // Inserting also drops repeats: wanted x, x with nothing stored gives Missing x once.
    if (have.insert(id).second) diff.Missing.push_back(id);
  }
  return diff;
}

}  // namespace brimwell::permission::domain
