// The built-in permission catalog and the default system roles.
//
// Both are fixed data compiled into the tool: changing them means building a
// new binary. The catalog is a JSON array of entries that name their parent by
// name; Apply (apply.hpp) turns those names into stored parent ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::permission::seed {

// The catalog document, UTF-8 JSON, embedded at build time from
// permission_catalog.json.
extern const std::string_view catalogJSON;

// One element of the catalog. Every field is text; a key absent from the
// document reads as empty.
struct CatalogEntry {
  std::string Name;         // dotted permission name, the permission's identity
  std::string Parent;       // Name of the parent entry; empty for a root
  std::string HTTPMethods;  // "GET", "POST|PUT|DELETE", ...; empty for a category
  std::string HTTPPath;     // path pattern of the service's API; empty for a category
  std::string Type;         // permission type text; empty means "backend_user" when stored
  std::string Status;       // status text; empty means "open" when stored
  std::string Description;  // for people only: never stored or compared

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The entries of catalogJSON in document order, decoded afresh on every call.
// Fails with "permission seed: parse catalog: %w" (and no entries) when the
// document is not an array of objects or a known key holds anything but a
// string.
errors::Result<std::vector<CatalogEntry>> LoadCatalog();

// LoadCatalog over any document; exposed so that malformed documents can be
// exercised.
errors::Result<std::vector<CatalogEntry>> ParseCatalog(std::string_view document);

// One default system role. PermissionNames may name leaves (granting the leaf
// and its ancestors) or categories (also granting the leaves below them); see
// resolve.hpp.
struct SystemRoleDefinition {
  std::string Key;                           // unique within a tenant
  std::string DisplayName;                   // stored when the role is created
  std::vector<std::string> PermissionNames;  // in listed order
};

// The five roles every seeded tenant receives, in creation order:
// tenant_owner, tenant_admin, member_manager, member, viewer. Built once;
// never changes.
const std::vector<SystemRoleDefinition>& DefaultSystemRoles();

// True when `key` is the key of one of DefaultSystemRoles.
bool IsSystemRoleKey(const std::string& key);

}  // namespace brimwell::permission::seed
