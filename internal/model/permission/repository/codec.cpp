#include "internal/model/permission/repository/codec.hpp"

#include "internal/library/mongo/record/table.hpp"

namespace brimwell::permission::repository {

using namespace domain::entity;
using namespace mongo::record;

namespace {

// Row order is the key order of the stored document, which the codec tests compare exactly. Status
// and type go through TextEnum, so they are stored and logged as their text, and an empty one is
// still written as "".
const Column<Permission> kPermissionColumns[] = {
    {"_id", "ID", kUnlessZero, &Permission::ID},
    {"parent", "Parent", kUnlessZero, &Permission::Parent},
    {"name", "Name", kAlways, &Permission::Name},
    {"http_methods", "HTTPMethods", kUnlessZero, &Permission::HTTPMethods},
    {"http_path", "HTTPPath", kUnlessZero, &Permission::HTTPPath},
    {"status", "Status", kAlways, TextEnum<Permission, &Permission::Status>()},
    {"type", "Type", kAlways, TextEnum<Permission, &Permission::Type>()},
    {"create_at", "CreateAt", kAlways, &Permission::CreateAt},
    {"update_at", "UpdateAt", kAlways, &Permission::UpdateAt},
};

// IsSystem is kAlways because false is a real value here: under kUnlessZero an ordinary role would
// be stored without the key.
const Column<Role> kRoleColumns[] = {
    {"_id", "ID", kUnlessZero, &Role::ID},
    {"tenant_id", "TenantID", kAlways, &Role::TenantID},
    {"key", "Key", kAlways, &Role::Key},
    {"display_name", "DisplayName", kAlways, &Role::DisplayName},
    {"creator_uid", "CreatorUID", kUnlessZero, &Role::CreatorUID},
    {"status", "Status", kAlways, TextEnum<Role, &Role::Status>()},
    {"is_system", "IsSystem", kAlways, &Role::IsSystem},
    {"create_at", "CreateAt", kAlways, &Role::CreateAt},
    {"update_at", "UpdateAt", kAlways, &Role::UpdateAt},
};

// The role and permission ids are plain text columns, unlike "_id", which is an object id. A
// filter on them must therefore use text.
const Column<RolePermission> kRolePermissionColumns[] = {
    {"_id", "ID", kUnlessZero, &RolePermission::ID},
    {"tenant_id", "TenantID", kAlways, &RolePermission::TenantID},
    {"role_id", "RoleID", kAlways, &RolePermission::RoleID},
    {"permission_id", "PermissionID", kAlways, &RolePermission::PermissionID},
    {"create_at", "CreateAt", kAlways, &RolePermission::CreateAt},
    {"update_at", "UpdateAt", kAlways, &RolePermission::UpdateAt},
};

// Source is always written, so a query by source can tell an assignment's origin from the stored
// document alone.
const Column<UserRole> kUserRoleColumns[] = {
    {"_id", "ID", kUnlessZero, &UserRole::ID},
    {"tenant_id", "TenantID", kAlways, &UserRole::TenantID},
    {"uid", "UID", kAlways, &UserRole::UID},
    {"role_id", "RoleID", kAlways, &UserRole::RoleID},
    {"source", "Source", kAlways, TextEnum<UserRole, &UserRole::Source>()},
    {"create_at", "CreateAt", kAlways, &UserRole::CreateAt},
    {"update_at", "UpdateAt", kAlways, &UserRole::UpdateAt},
};

}  // namespace

mongo::Document ToDocument(const Permission& p) { return Encode<Permission>(p, kPermissionColumns); }
mongo::Document ToDocument(const Role& r) { return Encode<Role>(r, kRoleColumns); }
mongo::Document ToDocument(const RolePermission& rp) { return Encode<RolePermission>(rp, kRolePermissionColumns); }
mongo::Document ToDocument(const UserRole& ur) { return Encode<UserRole>(ur, kUserRoleColumns); }

// The text passed to Decode starts the error message, followed by the offending key. The tests
// check that prefix for roles, so changing the wording there means changing them too.
errors::Error FromDocument(const bson_t* doc, Permission* out) {
  return Decode<Permission>(doc, "permission: decode permission", kPermissionColumns, out);
}

errors::Error FromDocument(const bson_t* doc, Role* out) {
  return Decode<Role>(doc, "permission: decode role", kRoleColumns, out);
}

errors::Error FromDocument(const bson_t* doc, RolePermission* out) {
  return Decode<RolePermission>(doc, "permission: decode role permission", kRolePermissionColumns, out);
}

errors::Error FromDocument(const bson_t* doc, UserRole* out) {
  return Decode<UserRole>(doc, "permission: decode user role", kUserRoleColumns, out);
}

// The log form ignores the write rules: a zero id appears as 24 zeros and empty texts as "". Names
// come out sorted, since nlohmann::json keeps object keys in alphabetical order.
nlohmann::json ToLogJSON(const Permission& p) { return LogJSON<Permission>(p, kPermissionColumns); }
nlohmann::json ToLogJSON(const Role& r) { return LogJSON<Role>(r, kRoleColumns); }
nlohmann::json ToLogJSON(const RolePermission& rp) { return LogJSON<RolePermission>(rp, kRolePermissionColumns); }
nlohmann::json ToLogJSON(const UserRole& ur) { return LogJSON<UserRole>(ur, kUserRoleColumns); }

}  // namespace brimwell::permission::repository
