// Error values of the member domain.
//
// Each is created once and recognised by identity (errors::Is), never by its
// message. ErrNotFound here is not the store layer's mongo::ErrNotFound, and
// ErrInvalidStatus is not the permission domain's value of the same name.
#pragma once

#include "internal/library/errors/errors.hpp"

namespace brimwell::member::domain {

extern const errors::Error ErrNotFound;           // "member: not found"
extern const errors::Error ErrChallengeNotFound;  // "member: otp challenge not found"
extern const errors::Error ErrChallengeLocked;    // "member: otp challenge locked"
extern const errors::Error ErrInvalidOTP;         // "member: invalid otp code"
extern const errors::Error ErrResendCooldown;     // "member: resend cooldown active"
extern const errors::Error ErrDailyLimit;         // "member: daily verification limit exceeded"
extern const errors::Error ErrTOTPNotEnrolled;    // "member: totp not enrolled"
extern const errors::Error ErrTOTPEnrollMissing;  // "member: totp enroll secret missing or expired"
extern const errors::Error ErrTOTPAlreadyEnroll;  // "member: totp already enrolled"
extern const errors::Error ErrTOTPInvalidCode;    // "member: invalid totp code"
extern const errors::Error ErrTOTPCodeReplay;     // "member: totp code already used"
extern const errors::Error ErrDuplicateMember;    // "member: duplicate member"
extern const errors::Error ErrDuplicateTenant;    // "member: duplicate tenant"
extern const errors::Error ErrInvalidStatus;      // "member: invalid member status transition"
extern const errors::Error ErrTenantNotFound;     // "member: tenant not found"

}  // namespace brimwell::member::domain
