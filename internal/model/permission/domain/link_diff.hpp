// LinkDiff: what separates a role's stored links from the set of permissions
// it should grant, one link per permission.
#pragma once

#include <string>
#include <vector>

#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"

namespace brimwell::permission::domain {

struct LinkDiff {
  // The wanted permission ids without a stored link, in the order of
  // `wanted`, each once.
  std::vector<std::string> Missing;
  // Whether any stored link must go: one to a permission that is not wanted,
  // or a second link to the same permission.
  bool RemoveAny = false;
  // The ids of those second links (the first stored link of a permission stays).
  std::vector<objectid::ObjectID> Repeated;
};

// `stored` are the links of one role, in the order the store gave them.
LinkDiff DiffLinks(const std::vector<entity::RolePermission>& stored, const std::vector<std::string>& wanted);

}  // namespace brimwell::permission::domain
