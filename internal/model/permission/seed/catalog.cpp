/*
 * Decodes the permission catalog from JSON into entries and holds the table of default system
 * roles. LoadCatalog hands the embedded text to ParseCatalog, which passes the elements one at a
 * time through decodeEntry and readText. Those two report a problem as plain text, empty meaning
 * success, and ParseCatalog turns it into an error. Decoding checks shape only: a missing name, a
 * repeated name or a parent that no entry has is accepted here.
 */
#include "internal/model/permission/seed/catalog.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/library/errors/errors.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::permission::seed {
namespace {

using json = nlohmann::json;

// Copies the string under `key` into *field; an absent key leaves it empty.
// Returns the decoder's complaint, or empty text when the value fits.
std::string readText(const json& element, const char* key, std::string* field) {
  auto it = element.find(key);
  if (it == element.end()) return {};
  // A present key must hold a string, so an explicit null is refused although leaving the key out
  // is fine.
  if (!it->is_string()) return format::Sprintf("key %q: want a string, got %s", key, it->type_name());
  *field = it->get<std::string>();
  return {};
}

// The entry of one array element, or the decoder's complaint.
std::string decodeEntry(const json& element, CatalogEntry* entry) {
  if (!element.is_object()) return format::Sprintf("want an object, got %s", element.type_name());
  const std::pair<const char*, std::string*> fields[] = {
      {"name", &entry->Name},         {"parent", &entry->Parent}, {"http_methods", &entry->HTTPMethods},
      {"http_path", &entry->HTTPPath}, {"type", &entry->Type},     {"status", &entry->Status},
      {"description", &entry->Description},
  };
  // Fields are checked in the order of this table, not of the document, so of two bad values the
  // one listed first here is reported. Keys outside the table are ignored.
  for (const auto& [key, field] : fields) {
    if (std::string complaint = readText(element, key, field); !complaint.empty()) return complaint;
  }
  return {};
}

errors::Error parseError(const std::string& reason) {
  return format::Errorf("permission seed: parse catalog: %w", errors::New(reason));
}

}  // namespace

errors::Result<std::vector<CatalogEntry>> ParseCatalog(std::string_view document) {
  json root;
  // Malformed text, an empty document included, makes the parser throw; the exception ends here
  // and callers see an error Result.
  try {
    root = json::parse(document);
  } catch (const json::exception& e) {
    return parseError(e.what());
  }
  if (!root.is_array()) return parseError(format::Sprintf("want an array, got %s", root.type_name()));

  std::vector<CatalogEntry> entries;
  entries.reserve(root.size());
  for (size_t i = 0; i < root.size(); ++i) {
    CatalogEntry entry;
    if (std::string complaint = decodeEntry(root[i], &entry); !complaint.empty()) {
      // The index counts from zero: a bad third element is reported as element 2, and the entries
      // decoded before it are dropped.
      return parseError(format::Sprintf("element %d: %s", i, complaint));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

errors::Result<std::vector<CatalogEntry>> LoadCatalog() { return ParseCatalog(catalogJSON); }

const std::vector<SystemRoleDefinition>& DefaultSystemRoles() {
  // Built on the first call, exactly once even when threads race for it: ReadTenantState asks for
  // the keys from a thread of its own.
  static const std::vector<SystemRoleDefinition> roles = {
      {"tenant_owner", "Tenant Owner", {"member.info.management", "permission.role.management", "system.management"}},
      {"tenant_admin",
       "Tenant Admin",
       {"member.admin.list", "member.admin.read", "member.admin.update", "member.admin.status",
        "permission.role.read", "permission.role.write", "permission.assign.write", "permission.mapping.write",
        "permission.policy.reload"}},
      {"member_manager",
       "Member Manager",
       {"member.admin.list", "member.admin.read", "member.admin.update", "member.admin.status"}},
      {"member", "Member", {"member.info.select", "member.info.update"}},
      {"viewer", "Viewer", {"member.info.select", "permission.role.read"}},
  };
  return roles;
}

bool IsSystemRoleKey(const std::string& key) {
  const auto& roles = DefaultSystemRoles();
  return std::any_of(roles.begin(), roles.end(), [&](const SystemRoleDefinition& r) { return r.Key == key; });
}

}  // namespace brimwell::permission::seed
