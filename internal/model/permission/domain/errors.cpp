/*
 * Defines the domain's error values, each made by its own errors::New call so that it has an
 * identity of its own. Including the header is what lets other source files link to them: a const
 * at namespace scope is local to its source file unless an earlier declaration says extern.
 */
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::permission::domain {

// The domain test compares each text exactly, so a reworded message must be changed there too.
const errors::Error ErrPermissionNotFound = errors::New("permission: permission not found");
const errors::Error ErrPermissionDup = errors::New("permission: duplicate permission");
const errors::Error ErrPermissionClosed = errors::New("permission: permission is closed");
const errors::Error ErrPermissionInTenant = errors::New("permission: permission not in catalog");
const errors::Error ErrRoleNotFound = errors::New("permission: role not found");
const errors::Error ErrRoleDuplicate = errors::New("permission: duplicate role key in tenant");
const errors::Error ErrRoleSystemImmutable = errors::New("permission: system role is immutable");
const errors::Error ErrRoleNotInTenant = errors::New("permission: role does not belong to tenant");
const errors::Error ErrRoleKeyReserved = errors::New("permission: role key uses reserved prefix");
const errors::Error ErrRoleKeyInvalid = errors::New("permission: role key format invalid");
const errors::Error ErrUserRoleNotFound = errors::New("permission: user role assignment not found");
// Four messages here contain "duplicate", so the word alone tells the kind of failure but not
// which record clashed.
const errors::Error ErrUserRoleDuplicate = errors::New("permission: duplicate user role assignment");
const errors::Error ErrRoleMappingNotFound = errors::New("permission: role mapping not found");
const errors::Error ErrRoleMappingDuplicate = errors::New("permission: duplicate role mapping");
const errors::Error ErrCasbinNotConfigured = errors::New("permission: casbin enforcer not configured");
const errors::Error ErrInvalidCheckRequest = errors::New("permission: invalid check request");
const errors::Error ErrInvalidStatus = errors::New("permission: invalid status value");

}  // namespace brimwell::permission::domain
