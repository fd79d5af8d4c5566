/*
 * Creates the member domain's error values once at namespace scope, so that code comparing them by
 * identity sees the same object in each source file. Including the header first matters: its
 * extern declarations give these const objects external linkage, which a namespace-scope const
 * would otherwise lack.
 */
#include "internal/model/member/domain/errors.hpp"

namespace brimwell::member::domain {

const errors::Error ErrNotFound = errors::New("member: not found");
const errors::Error ErrChallengeNotFound = errors::New("member: otp challenge not found");
const errors::Error ErrChallengeLocked = errors::New("member: otp challenge locked");
const errors::Error ErrInvalidOTP = errors::New("member: invalid otp code");
const errors::Error ErrResendCooldown = errors::New("member: resend cooldown active");
const errors::Error ErrDailyLimit = errors::New("member: daily verification limit exceeded");
const errors::Error ErrTOTPNotEnrolled = errors::New("member: totp not enrolled");
const errors::Error ErrTOTPEnrollMissing = errors::New("member: totp enroll secret missing or expired");
const errors::Error ErrTOTPAlreadyEnroll = errors::New("member: totp already enrolled");
const errors::Error ErrTOTPInvalidCode = errors::New("member: invalid totp code");
const errors::Error ErrTOTPCodeReplay = errors::New("member: totp code already used");
const errors::Error ErrDuplicateMember = errors::New("member: duplicate member");
// tenantRepository::Insert hands this to the store helper as the error for a unique index clash.
const errors::Error ErrDuplicateTenant = errors::New("member: duplicate tenant");
const errors::Error ErrInvalidStatus = errors::New("member: invalid member status transition");
// What the three tenant lookups report for no match, in place of the general ErrNotFound.
const errors::Error ErrTenantNotFound = errors::New("member: tenant not found");

}  // namespace brimwell::member::domain
