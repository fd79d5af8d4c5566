/*
 * Pins the retry rules with tables of inputs and a fixed time, kNow, which is passed in so that
 * HTTP dates give exact waits. The tests cover the status check, the reading of Retry-After and
 * the back-off separately, then rateLimitWait, which combines them.
 */
#include "internal/command/registration/rate_limit.hpp"

#include <gtest/gtest.h>

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2026-12-20T12:00:00Z
const auto kNow = std::chrono::system_clock::from_time_t(1797768000);

// A blank Retry-After counts as absent, so 503 with " " is no rate limit, while 429 is one with or
// without the field.
TEST(RateLimitTest, OnlyTooManyRequestsAndUnavailableWithRetryAfterAreRetried) {
  const struct {
    long status;
    const char* retryAfter;
    bool want;
  } cases[] = {
      {429, "", true},       {429, "3", true},    {503, "3", true},  {503, "", false}, {503, " ", false},
      {500, "3", false},     {502, "3", false},   {400, "", false},  {200, "3", false}, {409, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRateLimited(c.status, c.retryAfter), c.want) << c.status << " " << c.retryAfter;
  }
}

// The dates are offsets from noon: 12:00:07 gives 7 s, and 11:00:00, an hour past, gives 0 s. A
// number too large for 64 bits is held at 2^32 seconds rather than refused.
TEST(RateLimitTest, RetryAfterInSecondsOrAsAnHTTPDate) {
  const struct {
    const char* value;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"0", 0s},
      {"3", 3s},
      {" 120 ", 120s},
      {"Sun, 20 Dec 2026 12:00:07 GMT", 7s},
      {"Sunday, 20-Dec-26 12:01:00 GMT", 60s},
      {"Sun Dec 20 12:00:02 2026", 2s},
      {"Sun, 20 Dec 2026 11:00:00 GMT", 0s},
      {"", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999999", std::chrono::seconds(int64_t{1} << 32)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfterWait(c.value, kNow), c.want) << c.value;
  }
}

TEST(RateLimitTest, BackOffDoublesFromHalfASecondToEight) {
  const nanoseconds want[] = {500ms, 1s, 2s, 4s, 8s, 8s, 8s};
  for (int waits = 0; waits < 7; ++waits) EXPECT_EQ(backoffWait(waits), want[waits]) << waits;
  // Doubling 1000 times without a stop would overflow the nanosecond count.
  EXPECT_EQ(backoffWait(1000), 8s);
}

TEST(RateLimitTest, TheWaitComesFromRetryAfterWhenUsableElseFromTheBackOff) {
  EXPECT_EQ(rateLimitWait(429, "", 2, kNow), nanoseconds(2s));
  EXPECT_EQ(rateLimitWait(429, "5", 2, kNow), nanoseconds(5s));
  // Unreadable text still makes a 503 a rate limit; just the wait falls back to the first
  // back-off.
  EXPECT_EQ(rateLimitWait(503, "garbage", 0, kNow), nanoseconds(500ms));
  EXPECT_EQ(rateLimitWait(503, "", 0, kNow), std::nullopt);
  EXPECT_EQ(rateLimitWait(500, "5", 0, kNow), std::nullopt);
}

}  // namespace
}  // namespace brimwell::cmd
