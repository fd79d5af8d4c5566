/*
 * Works out, without touching a store, how to remove duplicate permissions, system roles, links
 * and grants from one tenant's state and how to correct parents. PlanRepair runs a Planner over
 * the state: it first picks one copy to keep of each duplicated permission and system role,
 * recording where every removed id now points, then uses those maps to redirect parents, links and
 * grants. The resulting plan lists the removals and additions, counts them in a report and carries
 * the state as it would be afterwards. RolesNeedingGrants tells beforehand which roles' grants
 * bear on the choice between role copies.
 */
#include "internal/model/permission/seed/repair.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/library/format/format.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;
using domain::entity::Role;
using domain::entity::RolePermission;
using domain::entity::UserRole;

namespace {

// Older first: by creation time (an unset one counts as newest), then by id,
// whose leading bytes are its creation second.
template <typename Record>
bool older(const Record& a, const Record& b) {
  // With creation times 5, 0 and 3 the record with 3 is the oldest and the one with 0 the newest.
  // The id settles ties, so the choice does not depend on the order in which records were read.
  const auto created = [](const Record& r) { return r.CreateAt == 0 ? INT64_MAX : r.CreateAt; };
  if (created(a) != created(b)) return created(a) < created(b);
  return a.ID.Hex() < b.ID.Hex();
}

// The index of the oldest record of `group` (indexes into `all`).
template <typename Record>
size_t oldest(const std::vector<Record>& all, const std::vector<size_t>& group) {
  // The group must not be empty, as the result of min_element is dereferenced; groupsBy creates a
  // group only together with its first member.
  return *std::min_element(group.begin(), group.end(), [&](size_t a, size_t b) { return older(all[a], all[b]); });
}

// Groups of indexes of `all` that share key(record), in first-seen order.
template <typename Record, typename Key>
std::vector<std::vector<size_t>> groupsBy(const std::vector<Record>& all, Key key) {
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> where;
  for (size_t i = 0; i < all.size(); ++i) {
    // groups.size() is the index the group will have if the key is new, so the group has to be
    // appended before it is used. Keys a, b, a give {0, 2} and {1}.
    auto [it, fresh] = where.emplace(key(all[i]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// Builds one RepairPlan from one state. The input is only read; each step adds to plan_ and to the
// id maps that later steps consult.
class Planner {
 public:
  Planner(const SeedState& state, const std::vector<CatalogEntry>& catalog, const std::string& tenantID)
      : in_(state), catalog_(catalog), tenantID_(tenantID) {}

  // The order matters: fixParents and moveLinks need the permission map, moveLinks and moveGrants
  // the role map, and buildAfter the finished lists. The plan is moved out at the end, so a
  // Planner serves for one call.
  RepairPlan Plan() {
    mergePermissions();
    fixParents();
    mergeRoles();
    moveLinks();
    moveGrants();
    buildAfter();
    return std::move(plan_);
  }

 private:
  // One lookup is enough: a removed copy maps straight to the kept one, which is never removed
  // itself. An id that is not in the map, an empty one included, comes back unchanged.
  std::string keptPermission(const std::string& id) const {
    auto it = permissionTo_.find(id);
    return it == permissionTo_.end() ? id : it->second;
  }
  std::string keptRole(const std::string& id) const {
    auto it = roleTo_.find(id);
    return it == roleTo_.end() ? id : it->second;
  }

  void mergePermissions() {
    for (const auto& group : groupsBy(in_.permissions, [](const Permission& p) { return p.Name; })) {
      const size_t keep = oldest(in_.permissions, group);
      // Recorded for names stored once as well, since fixParents looks up every catalog parent
      // here.
      keptByName_[in_.permissions[keep].Name] = in_.permissions[keep].ID.Hex();
      for (size_t i : group) {
        if (i == keep) continue;
        const std::string id = in_.permissions[i].ID.Hex();
        permissionTo_[id] = in_.permissions[keep].ID.Hex();
        plan_.removedPermissions.push_back(id);
        ++plan_.report.Permissions;
      }
    }
  }

  // A catalog permission's parent is the id of its catalog parent's kept
  // copy; any other permission keeps its parent, moved off a removed copy.
  void fixParents() {
    std::unordered_map<std::string, std::string> parentByName;
    // When the catalog repeats a name, its last entry decides the parent, the same rule as in
    // upsertCatalog.
    for (const CatalogEntry& e : catalog_) parentByName.insert_or_assign(e.Name, e.Parent);
    for (const Permission& p : in_.permissions) {
      const std::string id = p.ID.Hex();
      // A removed copy needs no parent fix, as it goes away with the plan.
      if (permissionTo_.count(id) != 0) continue;
      std::string want = keptPermission(p.Parent);
      if (auto entry = parentByName.find(p.Name); entry != parentByName.end()) {
        if (entry->second.empty()) {
          want = "";
        } else if (auto parent = keptByName_.find(entry->second); parent != keptByName_.end()) {
          want = parent->second;
        }  // a parent not stored at all: left for the seed to report
      }
      // Only real changes enter the plan. If copy B of a parent gives way to A, a child holding B
      // gets a fix to A, while a child already holding A gets none.
      if (want == p.Parent) continue;
      plan_.parents.push_back({id, want});
      ++plan_.report.Parents;
    }
  }

  void mergeRoles() {
    std::unordered_set<std::string> granted;
    for (const UserRole& g : in_.grants) granted.insert(g.RoleID);
    for (const auto& group : groupsBy(in_.roles, [](const Role& r) { return r.Key; })) {
      // Roles outside the default table are left alone even if they share a key.
      if (group.size() < 2 || !IsSystemRoleKey(in_.roles[group.front()].Key)) continue;
      std::vector<size_t> withGrants;
      for (size_t i : group) {
        if (granted.count(in_.roles[i].ID.Hex()) != 0) withGrants.push_back(i);
      }
      // A copy that somebody holds wins over an older one that nobody holds: with an ungranted
      // role from time 1 and a granted one from time 2, the second is kept. Age decides among the
      // granted copies, or among all when none is granted. Only grants present in the state count.
      const size_t keep = oldest(in_.roles, withGrants.empty() ? group : withGrants);
      for (size_t i : group) {
        if (i == keep) continue;
        const std::string id = in_.roles[i].ID.Hex();
        roleTo_[id] = in_.roles[keep].ID.Hex();
        plan_.removedRoles.push_back(id);
        ++plan_.report.Roles;
      }
    }
  }

  // Every link ends on a kept role and a kept permission, once per pair: a
  // link already there stays; one on a removed copy moves (a new link in
  // its place) unless an equal one is kept or new already.
  void moveLinks() {
    // Links already on kept ids claim their pairs in a first pass, so a moved link never displaces
    // one that can stay, whatever the order of the input.
    std::set<std::pair<std::string, std::string>> kept;
    std::vector<const RolePermission*> moving;
    for (const RolePermission& l : in_.links) {
      const bool onCopy = roleTo_.count(l.RoleID) != 0 || permissionTo_.count(l.PermissionID) != 0;
      if (onCopy) {
        moving.push_back(&l);
      } else if (!kept.emplace(l.RoleID, l.PermissionID).second) {
        plan_.removedLinks.push_back(l.ID.Hex());
        ++plan_.report.LinksRemoved;
      }
    }
    for (const RolePermission* l : moving) {
      plan_.removedLinks.push_back(l->ID.Hex());
      const std::string role = keptRole(l->RoleID);
      const std::string permission = keptPermission(l->PermissionID);
      // With role R2 merged into R1, a link (R2, P) becomes (R1, P). If that pair is taken, the
      // old link is just removed; otherwise a new one replaces it. The old id is listed for
      // removal either way, so removedLinks has LinksMoved + LinksRemoved entries.
      if (!kept.emplace(role, permission).second) {
        ++plan_.report.LinksRemoved;
        continue;
      }
      RolePermission moved;
      moved.TenantID = tenantID_;
      moved.RoleID = role;
      moved.PermissionID = permission;
      plan_.newLinks.push_back(std::move(moved));
      ++plan_.report.LinksMoved;
    }
  }

  // The same for grants, per account and kept role.
  void moveGrants() {
    std::set<std::pair<std::string, std::string>> kept;
    std::vector<const UserRole*> moving;
    for (const UserRole& g : in_.grants) {
      if (roleTo_.count(g.RoleID) != 0) {
        moving.push_back(&g);
      } else if (!kept.emplace(g.UID, g.RoleID).second) {
        plan_.removedGrants.push_back(g.ID.Hex());
        ++plan_.report.GrantsRemoved;
      }
    }
    for (const UserRole* g : moving) {
      plan_.removedGrants.push_back(g->ID.Hex());
      const std::string role = keptRole(g->RoleID);
      if (!kept.emplace(g->UID, role).second) {
        ++plan_.report.GrantsRemoved;
        continue;
      }
      // Unlike a moved link, which is built from its three ids, a moved grant starts as a copy, so
      // its remaining fields carry over; the id and times are reset because it is a new record.
      UserRole moved = *g;
      moved.ID = objectid::ObjectID();
      moved.RoleID = role;
      moved.CreateAt = moved.UpdateAt = 0;
      plan_.newGrants.push_back(std::move(moved));
      ++plan_.report.GrantsMoved;
    }
  }

  template <typename Record>
  static std::vector<Record> without(const std::vector<Record>& all, const std::vector<std::string>& removed) {
    const std::unordered_set<std::string> gone(removed.begin(), removed.end());
    std::vector<Record> out;
    for (const Record& r : all) {
      if (gone.count(r.ID.Hex()) == 0) out.push_back(r);
    }
    return out;
  }

  // Applies the plan to a copy of the input. New links and grants are appended after the surviving
  // ones and still have the default ids they were built with.
  void buildAfter() {
    SeedState& after = plan_.after;
    after.permissions = without(in_.permissions, plan_.removedPermissions);
    std::unordered_map<std::string, std::string> parentOf;
    for (const ParentFix& fix : plan_.parents) parentOf[fix.PermissionID] = fix.Parent;
    for (Permission& p : after.permissions) {
      if (auto it = parentOf.find(p.ID.Hex()); it != parentOf.end()) p.Parent = it->second;
    }
    after.roles = without(in_.roles, plan_.removedRoles);
    after.links = without(in_.links, plan_.removedLinks);
    after.links.insert(after.links.end(), plan_.newLinks.begin(), plan_.newLinks.end());
    after.grants = without(in_.grants, plan_.removedGrants);
    after.grants.insert(after.grants.end(), plan_.newGrants.begin(), plan_.newGrants.end());
  }

  // References to the caller's data: all three must outlive the Planner, and moveLinks and
  // moveGrants also keep pointers into the state while they run.
  const SeedState& in_;
  const std::vector<CatalogEntry>& catalog_;
  const std::string& tenantID_;
  RepairPlan plan_;
  std::unordered_map<std::string, std::string> keptByName_;     // name to the kept copy's id
  std::unordered_map<std::string, std::string> permissionTo_;  // removed copy's id to the kept one's
  std::unordered_map<std::string, std::string> roleTo_;        // removed role's id to the kept one's
};

}  // namespace

// Uses the same test as mergeRoles, a default system key stored at least twice, and lists every
// copy, as any of them may turn out to be the one kept. The two tests have to stay in step.
// Without such duplicates the result is empty.
std::vector<std::string> RolesNeedingGrants(const std::vector<Role>& roles) {
  std::vector<std::string> ids;
  for (const auto& group : groupsBy(roles, [](const Role& r) { return r.Key; })) {
    if (group.size() < 2 || !IsSystemRoleKey(roles[group.front()].Key)) continue;
    for (size_t i : group) ids.push_back(roles[i].ID.Hex());
  }
  return ids;
}

std::string RepairReport::String() const {
  return format::Sprintf("permissions=%d parents=%d roles=%d links_moved=%d links_removed=%d grants_moved=%d "
                         "grants_removed=%d",
                         Permissions, Parents, Roles, LinksMoved, LinksRemoved, GrantsMoved, GrantsRemoved);
}

// Sums counter by counter, so a new counter has to be added here and in String as well.
RepairReport& RepairReport::operator+=(const RepairReport& o) {
  Permissions += o.Permissions;
  Parents += o.Parents;
  Roles += o.Roles;
  LinksMoved += o.LinksMoved;
  LinksRemoved += o.LinksRemoved;
  GrantsMoved += o.GrantsMoved;
  GrantsRemoved += o.GrantsRemoved;
  return *this;
}

RepairPlan PlanRepair(const SeedState& state, const std::vector<CatalogEntry>& catalog, const std::string& tenantID) {
  return Planner(state, catalog, tenantID).Plan();
}

}  // namespace brimwell::permission::seed
