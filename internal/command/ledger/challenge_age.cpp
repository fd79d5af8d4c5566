#include "internal/command/ledger/challenge_age.hpp"

namespace brimwell::cmd {
namespace {

constexpr int64_t kSkewMillis = std::chrono::milliseconds(kClockSkewAllowance).count();

}  // namespace

ChallengeAge challengeAge(const LedgerAccount& account, int64_t nowMillis) {
  if (account.expiresIn <= 0 || account.registeredAt <= 0) return ChallengeAge::kUnsure;
  const int64_t ends = account.registeredAt + account.expiresIn * 1000;
  if (nowMillis + kSkewMillis < ends) return ChallengeAge::kPending;
  if (nowMillis - kSkewMillis > ends) return ChallengeAge::kExpired;
  return ChallengeAge::kUnsure;
}

int64_t codeMailSince(const LedgerAccount& account) {
  const int64_t since = account.registeredAt - kSkewMillis;
  return since > 0 ? since * 1000000 : 0;
}

}  // namespace brimwell::cmd
