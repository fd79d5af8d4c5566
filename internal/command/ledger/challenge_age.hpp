// What a run can tell of an earlier run's registration from the times it
// recorded, with clocks that another machine kept: the earlier run's runner
// (a CI pipeline moves the file between machines) or the mailbox, which
// stamps the code's mail.
//
// A recorded time is never compared with another machine's as if the two
// clocks agreed: each comparison allows kClockSkewAllowance either way, and
// what falls inside the allowance is unsure, which the caller settles by
// asking the service or by the mailbox's own order (its newest mail first).
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/command/ledger/ledger_records.hpp"

namespace brimwell::cmd {

// The most that two machines' clocks are taken to differ.
inline constexpr std::chrono::minutes kClockSkewAllowance{5};

enum class ChallengeAge {
  kPending,  // the service keeps the challenge still, whichever clock is right
  kExpired,  // the service let it go, whichever clock is right
  kUnsure,   // within the allowance of its end, or the service did not say
};

// Where `account`'s challenge stands at `nowMillis` (this runner's clock, ms
// since the Unix epoch), by its "at" and "expires_in".
ChallengeAge challengeAge(const LedgerAccount& account, int64_t nowMillis);

// The earliest time stamp (ns since the Unix epoch, on the mailbox's clock)
// that the mail of `account`'s code can carry: its registration's "at", less
// the allowance. An address is claimed once, so an older mail for it is none
// of this file's registrations.
int64_t codeMailSince(const LedgerAccount& account);

}  // namespace brimwell::cmd
