// The stored form of the permission domain's records and the form their log
// lines show.
//
// ToDocument writes a whole record: keys in field order, "_id" left out while
// the id is zero, and the keys marked below left out while empty. FromDocument
// reads a stored document into *out (meant to start as a fresh record):
// unknown keys are ignored, missing ones leave their field alone, and a value
// of the wrong type is an error. ToLogJSON keys the record by its field names
// with the id as hex text.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/library/errors/errors.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"

namespace brimwell::permission::repository {

// Leaves out an empty "parent", "http_methods" and "http_path".
mongo::Document ToDocument(const domain::entity::Permission& perm);
// Leaves out an empty "creator_uid"; "is_system" is always written.
mongo::Document ToDocument(const domain::entity::Role& role);
mongo::Document ToDocument(const domain::entity::RolePermission& rp);
mongo::Document ToDocument(const domain::entity::UserRole& ur);

errors::Error FromDocument(const bson_t* doc, domain::entity::Permission* out);
errors::Error FromDocument(const bson_t* doc, domain::entity::Role* out);
errors::Error FromDocument(const bson_t* doc, domain::entity::RolePermission* out);
errors::Error FromDocument(const bson_t* doc, domain::entity::UserRole* out);

nlohmann::json ToLogJSON(const domain::entity::Permission& perm);
nlohmann::json ToLogJSON(const domain::entity::Role& role);
nlohmann::json ToLogJSON(const domain::entity::RolePermission& rp);
nlohmann::json ToLogJSON(const domain::entity::UserRole& ur);

}  // namespace brimwell::permission::repository
