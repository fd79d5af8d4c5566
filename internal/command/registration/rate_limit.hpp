// Waiting out the registration API's rate limit.
//
// A request answered 429, or 503 with a Retry-After field, was not carried
// out, so it may be sent again: after the time Retry-After gives (delay in
// seconds or an HTTP date), or without a usable one after a back-off that
// starts at kFirstBackoff and doubles up to kMaxBackoff. No other answer is
// a rate limit: sending a registration again after any other failure could
// mail a second code.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace brimwell::cmd {

inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{8000};

// True for the answers that ask to be tried again later.
bool isRateLimited(long status, std::string_view retryAfter);

// The wait that Retry-After `value` asks for at `now`: a delay in whole
// seconds, or an HTTP date (the three forms HTTP allows), a date already
// past counting as no wait. Nothing when `value` is empty or neither form.
std::optional<std::chrono::nanoseconds> retryAfterWait(std::string_view value,
                                                       std::chrono::system_clock::time_point now);

// The back-off before try number `waits` + 2 when the answer named no wait:
// kFirstBackoff doubled `waits` times, at most kMaxBackoff.
std::chrono::nanoseconds backoffWait(int waits);

// The wait before the next try of a request that was answered `status` with
// Retry-After `retryAfter` (empty when absent) after `waits` earlier waits;
// nothing when the answer is no rate limit.
std::optional<std::chrono::nanoseconds> rateLimitWait(long status, std::string_view retryAfter, int waits,
                                                      std::chrono::system_clock::time_point now);

}  // namespace brimwell::cmd
