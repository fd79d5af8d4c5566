// upsertCatalog: the catalog in one ordered bulk upsert, each entry with its
// parent's final id.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/permission/domain/enum/permission_type.hpp"
#include "internal/model/permission/domain/enum/status.hpp"
#include "internal/model/permission/seed/apply.hpp"

namespace brimwell::permission::seed {

using domain::entity::Permission;
using domain::repository::PermissionRepository;
namespace enums = domain::enums;

namespace {

using IDByName = std::unordered_map<std::string, objectid::ObjectID>;

// The stored form of `entry` with the given parent id text; an empty status
// or type gets the catalog defaults.
Permission permissionOf(const CatalogEntry& entry, std::string parentID, int64_t now) {
  Permission p;
  p.Parent = std::move(parentID);
  p.Name = entry.Name;
  p.HTTPMethods = entry.HTTPMethods;
  p.HTTPPath = entry.HTTPPath;
  p.Status = entry.Status.empty() ? enums::StatusOpen : enums::Status(entry.Status);
  p.Type = entry.Type.empty() ? enums::PermissionTypeBackendUser : enums::PermissionType(entry.Type);
  p.UpdateAt = now;
  return p;
}

// Name to id of the stored permissions; of two that share a name, the one
// later in name order (as the role resolution sees them).
IDByName storedIDs(const std::vector<Permission>& stored) {
  IDByName ids;
  for (const Permission& p : indexCatalog(stored).allPerms) ids.insert_or_assign(p.Name, p.ID);
  return ids;
}

// The entries in the order they are sent: an entry whose parent is in the
// catalog too comes after it, the others keep their catalog order. A cycle
// of parents is cut where the walk meets it again.
std::vector<const CatalogEntry*> parentsFirst(const std::vector<CatalogEntry>& entries,
                                              const std::unordered_map<std::string, std::string>& parentByName) {
  std::unordered_map<std::string, std::vector<size_t>> positions;
  for (size_t i = 0; i < entries.size(); ++i) positions[entries[i].Name].push_back(i);
  std::vector<char> seen(entries.size(), 0);
  std::vector<const CatalogEntry*> order;
  order.reserve(entries.size());
  auto visit = [&](auto& self, size_t i) -> void {
    if (seen[i]) return;
    seen[i] = 1;
    auto parent = positions.find(parentByName.at(entries[i].Name));
    if (parent != positions.end()) {
      for (size_t j : parent->second) self(self, j);
    }
    order.push_back(&entries[i]);
  };
  for (size_t i = 0; i < entries.size(); ++i) visit(visit, i);
  return order;
}

// `stored` after `written` went in: the first stored permission of each
// written name takes the written keys; a name not stored before is added
// with the record's id and the creation time `now`.
void merge(std::vector<Permission>& stored, const std::vector<Permission>& written, int64_t now) {
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < stored.size(); ++i) at.emplace(stored[i].Name, i);
  for (const Permission& w : written) {
    auto it = at.find(w.Name);
    if (it == at.end()) {
      Permission added = w;
      added.CreateAt = now;
      at.emplace(w.Name, stored.size());
      stored.push_back(std::move(added));
      continue;
    }
    Permission& s = stored[it->second];
    const objectid::ObjectID id = s.ID;
    const int64_t createAt = s.CreateAt;
    s = w;
    s.ID = id;
    s.CreateAt = createAt;
  }
}

// The position of the record at which a failed bulk upsert of `records`
// stopped: the first record that the store does not hold with its update
// time (one more read; the first record when that fails too). The store's
// own word is not used: the test server names the first statement of the
// request whichever one failed.
size_t stoppedAt(const context::Context& ctx, PermissionRepository& perms, const std::vector<Permission>& records) {
  auto stored = perms.GetAll(ctx, std::nullopt);
  if (!stored.ok()) return 0;
  std::unordered_map<std::string, int64_t> updated;
  for (const Permission& p : *stored) updated.emplace(p.Name, p.UpdateAt);
  for (size_t i = 0; i < records.size(); ++i) {
    auto it = updated.find(records[i].Name);
    if (it == updated.end() || it->second != records[i].UpdateAt) return i;
  }
  return 0;
}

// Upserts, once more, the entries whose first stored permission does not
// hold the stored parent's id, after reading the permissions again; `stored`
// becomes that read with the upserts merged in.
errors::Error relinkParents(const context::Context& ctx, PermissionRepository& perms,
                            const std::vector<const CatalogEntry*>& order,
                            const std::unordered_map<std::string, std::string>& parentByName,
                            std::vector<Permission>& stored, int64_t now) {
  auto reread = perms.GetAll(ctx, std::nullopt);
  if (!reread.ok()) return reread.error();
  const IDByName ids = storedIDs(*reread);
  std::unordered_map<std::string, std::string> parentOf;
  for (const Permission& p : *reread) parentOf.emplace(p.Name, p.Parent);

  std::vector<Permission> records;
  std::unordered_set<std::string> queued;
  for (const CatalogEntry* entry : order) {
    const std::string& parentName = parentByName.at(entry->Name);
    auto parent = ids.find(parentName);
    if (parentName.empty() || parent == ids.end()) continue;
    const std::string want = parent->second.Hex();
    if (parentOf[entry->Name] == want || !queued.insert(entry->Name).second) continue;
    records.push_back(permissionOf(*entry, want, now));
  }
  stored = std::move(reread).value();
  if (records.empty()) return {};
  auto written = perms.UpsertManyByName(ctx, records);
  if (!written.ok()) {
    const size_t at = stoppedAt(ctx, perms, records);
    return format::Errorf("permission seed: link parent %s: %w", records[at].Name, written.error());
  }
  merge(stored, records, now);
  return {};
}

}  // namespace

errors::Error upsertCatalog(const context::Context& ctx, PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries, std::vector<Permission>& stored,
                            Report& report) {
  if (entries.empty()) return {};
  const int64_t now = clock::NowMillis();

  std::unordered_map<std::string, std::string> parentByName;
  for (const CatalogEntry& entry : entries) parentByName.insert_or_assign(entry.Name, entry.Parent);

  // Every name gets its final id before anything is sent: the stored one, or
  // one chosen here that the upsert gives the document it creates.
  IDByName ids = storedIDs(stored);
  std::unordered_set<std::string> missing;
  for (const CatalogEntry& entry : entries) {
    if (!ids.contains(entry.Name) && missing.insert(entry.Name).second) ids.emplace(entry.Name, objectid::ObjectID::New());
  }

  const std::vector<const CatalogEntry*> order = parentsFirst(entries, parentByName);
  std::vector<Permission> records;
  std::vector<bool> expectCreated;
  records.reserve(order.size());
  const CatalogEntry* orphan = nullptr;
  std::unordered_set<std::string> sent;
  for (const CatalogEntry* entry : order) {
    const std::string& parentName = parentByName.at(entry->Name);
    auto parent = parentName.empty() ? ids.end() : ids.find(parentName);
    if (!parentName.empty() && parent == ids.end() && orphan == nullptr) orphan = entry;
    Permission p = permissionOf(*entry, parent == ids.end() ? "" : parent->second.Hex(), now);
    p.ID = ids.at(entry->Name);
    expectCreated.push_back(missing.contains(entry->Name) && sent.insert(entry->Name).second);
    records.push_back(std::move(p));
  }

  auto created = perms.UpsertManyByName(ctx, records);
  if (!created.ok()) {
    const size_t at = stoppedAt(ctx, perms, records);
    report.CatalogUpserted += static_cast<int64_t>(at);
    return format::Errorf("permission seed: upsert %s: %w", records[at].Name, created.error());
  }
  report.CatalogUpserted += static_cast<int64_t>(records.size());

  if (*created == expectCreated) {
    merge(stored, records, now);
  } else if (errors::Error err = relinkParents(ctx, perms, order, parentByName, stored, now)) {
    return err;
  }
  if (orphan != nullptr) {
    return format::Errorf("permission seed: parent %q for %q not found", parentByName.at(orphan->Name), orphan->Name);
  }
  return {};
}

errors::Error upsertCatalog(const context::Context& ctx, PermissionRepository& perms,
                            const std::vector<CatalogEntry>& entries, Report& report) {
  auto stored = perms.GetAll(ctx, std::nullopt);
  if (!stored.ok()) return stored.error();
  return upsertCatalog(ctx, perms, entries, *stored, report);
}

}  // namespace brimwell::permission::seed
