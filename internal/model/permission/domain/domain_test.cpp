/*
 * Pins the permission domain's fixed vocabulary: the accepted enumeration texts, the collection
 * names, the error messages and the rule for leaves. The tests keep no state between them and can
 * run in any order; they use EXPECT checks, so one mismatch is reported and the remaining rows
 * still run. Expected texts are written out here instead of being read from the constants, so
 * changing a constant's text fails a test until both sides agree.
 */
#include <gtest/gtest.h>

#include <utility>
#include <string>
#include <vector>

#include "internal/model/permission/domain/entity/permission.hpp"
#include "internal/model/permission/domain/entity/role.hpp"
#include "internal/model/permission/domain/entity/role_permission.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/domain/enum/permission_type.hpp"
#include "internal/model/permission/domain/enum/role_source.hpp"
#include "internal/model/permission/domain/enum/status.hpp"
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::permission::domain {
namespace {

// What IsValid and String say of `text` read as an E.
template <typename E>
std::pair<bool, std::string> probe(const std::string& text) {
  // The constructors are explicit, so the text must be passed directly. String() refers into this
  // local, and the returned pair's own string copies it before the local is destroyed.
  const E value(text);
  return {value.IsValid(), value.String()};
}

TEST(PermissionEnums, IsValidIsExactAndStringKeepsTheText) {
  using Probe = std::pair<bool, std::string> (*)(const std::string&);
  struct Case {
    Probe probe;
    std::string text;
    bool valid;
  };
  // Each instantiation has the same signature, so plain function pointers let one table mix three
  // unrelated enumeration types.
  const Probe status = probe<enums::Status>, type = probe<enums::PermissionType>, source = probe<enums::RoleSource>;
  const std::vector<Case> cases = {
      {status, "open", true},           {status, "close", true},          {status, "Open", false},
      {status, "closed", false},        {status, "", false},              {type, "backend_user", true},
      {type, "frontend_user", true},    {type, "backend", false},         {type, "Backend_User", false},
      {source, "manual", true},         {source, "ldap", true},           {source, "scim", true},
      {source, "zitadel", true},        {source, "SCIM", false},          {source, " manual", false},
      {source, "", false},
  };
  for (const Case& c : cases) {
    // For the row {status, "Open", false} the probe yields {false, "Open"}: rejected for its
    // capital letter, yet handed back unchanged.
    const auto [valid, text] = c.probe(c.text);
    EXPECT_EQ(valid, c.valid) << c.text;
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(enums::StatusOpen.String(), "open");
  EXPECT_EQ(enums::StatusClose.String(), "close");
  EXPECT_EQ(enums::PermissionTypeBackendUser.String(), "backend_user");
  EXPECT_EQ(enums::PermissionTypeFrontendUser.String(), "frontend_user");
  EXPECT_EQ(enums::RoleSourceManual.String(), "manual");
}

TEST(Permission, IsLeafNeedsBothPathAndMethods) {
  struct Case {
    std::string methods, path;
    bool leaf;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/v1/tenants*", true},
                                         {"", "/api/v1/tenants*", false},
                                         {"GET", "", false},
                                         {"", "", false}}) {
    // A fresh record for each row carries nothing over from the row before; the fields not set
    // here play no part in the result.
    entity::Permission p;
    p.HTTPMethods = c.methods;
    p.HTTPPath = c.path;
    EXPECT_EQ(p.IsLeaf(), c.leaf) << c.methods << " " << c.path;
    EXPECT_EQ(entity::IsLeaf(&p), c.leaf);
  }
  // The free function tests the pointer before it calls the member, so null gives false without a
  // dereference.
  EXPECT_FALSE(entity::IsLeaf(nullptr));
}

TEST(Records, CollectionNames) {
  EXPECT_EQ(entity::Permission{}.CollectionName(), "permissions");
  EXPECT_EQ(entity::Role{}.CollectionName(), "roles");
  EXPECT_EQ(entity::RolePermission{}.CollectionName(), "role_permissions");
  EXPECT_EQ(entity::UserRole{}.CollectionName(), "user_roles");
}

TEST(PermissionErrors, MessagesAndDistinctIdentities) {
  const std::vector<std::pair<errors::Error, std::string>> values = {
      {ErrPermissionNotFound, "permission: permission not found"},
      {ErrPermissionDup, "permission: duplicate permission"},
      {ErrPermissionClosed, "permission: permission is closed"},
      {ErrPermissionInTenant, "permission: permission not in catalog"},
      {ErrRoleNotFound, "permission: role not found"},
      {ErrRoleDuplicate, "permission: duplicate role key in tenant"},
      {ErrRoleSystemImmutable, "permission: system role is immutable"},
      {ErrRoleNotInTenant, "permission: role does not belong to tenant"},
      {ErrRoleKeyReserved, "permission: role key uses reserved prefix"},
      {ErrRoleKeyInvalid, "permission: role key format invalid"},
      {ErrUserRoleNotFound, "permission: user role assignment not found"},
      {ErrUserRoleDuplicate, "permission: duplicate user role assignment"},
      {ErrRoleMappingNotFound, "permission: role mapping not found"},
      {ErrRoleMappingDuplicate, "permission: duplicate role mapping"},
      {ErrCasbinNotConfigured, "permission: casbin enforcer not configured"},
      {ErrInvalidCheckRequest, "permission: invalid check request"},
      {ErrInvalidStatus, "permission: invalid status value"},
  };
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].first.Message(), values[i].second);
    // Keeping j below i compares each pair once and no value with itself: 17 values give 136
    // comparisons. If two values compared equal, code that branches on identity could not tell the
    // two failures apart.
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(values[i].first == values[j].first) << values[i].second;
  }
  // The grant step recognises an existing assignment by this word alone.
  EXPECT_NE(ErrUserRoleDuplicate.Message().find("duplicate"), std::string::npos);
}

}  // namespace
}  // namespace brimwell::permission::domain
