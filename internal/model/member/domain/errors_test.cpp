/*
 * Pins the message text of the member domain's errors and checks that no two of them compare
 * equal, neither with each other nor with like-named values of the store and permission domain.
 * Two small checks on the tenant collection name and status text follow.
 */
#include "internal/model/member/domain/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/library/mongo/doc-db.hpp"
#include "internal/model/member/domain/entity/tenant.hpp"
#include "internal/model/member/domain/enum/tenant_status.hpp"
#include "internal/model/permission/domain/errors.hpp"

namespace brimwell::member::domain {
namespace {

TEST(MemberErrors, MessagesAndDistinctIdentities) {
  const std::vector<std::pair<errors::Error, std::string>> values = {
      {ErrNotFound, "member: not found"},
      {ErrChallengeNotFound, "member: otp challenge not found"},
      {ErrChallengeLocked, "member: otp challenge locked"},
      {ErrInvalidOTP, "member: invalid otp code"},
      {ErrResendCooldown, "member: resend cooldown active"},
      {ErrDailyLimit, "member: daily verification limit exceeded"},
      {ErrTOTPNotEnrolled, "member: totp not enrolled"},
      {ErrTOTPEnrollMissing, "member: totp enroll secret missing or expired"},
      {ErrTOTPAlreadyEnroll, "member: totp already enrolled"},
      {ErrTOTPInvalidCode, "member: invalid totp code"},
      {ErrTOTPCodeReplay, "member: totp code already used"},
      {ErrDuplicateMember, "member: duplicate member"},
      {ErrDuplicateTenant, "member: duplicate tenant"},
      {ErrInvalidStatus, "member: invalid member status transition"},
      {ErrTenantNotFound, "member: tenant not found"},
  };
  // Comparing each value only with those before it covers each pair once: 15 values give 105
  // comparisons.
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].first.Message(), values[i].second);
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(values[i].first == values[j].first) << values[i].second;
  }
}

TEST(MemberErrors, NotTheSameValuesAsTheStoreOrThePermissionDomain) {
  EXPECT_FALSE(ErrNotFound == mongo::ErrNotFound);
  // Asked in both directions, since errors::Is looks through what its first argument wraps;
  // neither value may wrap the other.
  EXPECT_FALSE(errors::Is(mongo::ErrNotFound, ErrNotFound));
  EXPECT_FALSE(errors::Is(ErrNotFound, mongo::ErrNotFound));
  EXPECT_FALSE(ErrInvalidStatus == permission::domain::ErrInvalidStatus);
}

TEST(Tenant, CollectionNameAndStatusText) {
  EXPECT_EQ(entity::Tenant{}.CollectionName(), "tenants");
  // A made-up status comes back unchanged, because TenantStatus accepts text it does not know.
  EXPECT_EQ(enums::TenantStatus("Suspended-ish").String(), "Suspended-ish");
}

}  // namespace
}  // namespace brimwell::member::domain
