// Error values of the permission domain.
//
// Each is created once and recognised by identity (errors::Is), never by its
// message. ErrInvalidStatus here is not the member domain's value of the same
// name. The repositories return ErrPermissionNotFound, ErrPermissionDup,
// ErrRoleNotFound, ErrRoleDuplicate, ErrUserRoleNotFound and
// ErrUserRoleDuplicate; the rest serve the service that owns the data.
#pragma once

#include "internal/library/errors/errors.hpp"

namespace brimwell::permission::domain {

extern const errors::Error ErrPermissionNotFound;    // "permission: permission not found"
extern const errors::Error ErrPermissionDup;         // "permission: duplicate permission"
extern const errors::Error ErrPermissionClosed;      // "permission: permission is closed"
extern const errors::Error ErrPermissionInTenant;    // "permission: permission not in catalog"
extern const errors::Error ErrRoleNotFound;          // "permission: role not found"
extern const errors::Error ErrRoleDuplicate;         // "permission: duplicate role key in tenant"
extern const errors::Error ErrRoleSystemImmutable;   // "permission: system role is immutable"
extern const errors::Error ErrRoleNotInTenant;       // "permission: role does not belong to tenant"
extern const errors::Error ErrRoleKeyReserved;       // "permission: role key uses reserved prefix"
extern const errors::Error ErrRoleKeyInvalid;        // "permission: role key format invalid"
extern const errors::Error ErrUserRoleNotFound;      // "permission: user role assignment not found"
// Its message contains "duplicate": callers that only see the text rely on it.
extern const errors::Error ErrUserRoleDuplicate;     // "permission: duplicate user role assignment"
extern const errors::Error ErrRoleMappingNotFound;   // "permission: role mapping not found"
extern const errors::Error ErrRoleMappingDuplicate;  // "permission: duplicate role mapping"
extern const errors::Error ErrCasbinNotConfigured;   // "permission: casbin enforcer not configured"
extern const errors::Error ErrInvalidCheckRequest;   // "permission: invalid check request"
extern const errors::Error ErrInvalidStatus;         // "permission: invalid status value"

}  // namespace brimwell::permission::domain
