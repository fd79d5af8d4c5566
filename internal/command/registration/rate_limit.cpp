/*
 * Decides whether an answer is a rate limit and how long to wait before the next try.
 * rateLimitWait joins the parts: isRateLimited first, then the wait that Retry-After names, then
 * the back-off if it names none. Nothing is remembered between calls; the caller passes in the
 * time and the number of waits so far.
 */
#include "internal/command/registration/rate_limit.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

constexpr long kTooManyRequests = 429;
constexpr long kServiceUnavailable = 503;
// A delay beyond this is as good as never; it keeps the arithmetic in range.
constexpr uint64_t kMaxDelaySeconds = uint64_t{1} << 32;

}  // namespace

bool isRateLimited(long status, std::string_view retryAfter) {
  return status == kTooManyRequests || (status == kServiceUnavailable && !text::TrimSpace(retryAfter).empty());
}

std::optional<std::chrono::nanoseconds> retryAfterWait(std::string_view value,
                                                       std::chrono::system_clock::time_point now) {
  value = text::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  uint64_t seconds = 0;
  // A delay has to be digits to the end: "1.5" stops the scan short of value.size() and goes on to
  // the date parser, which refuses it.
  if (text::ScanDecimal(value, kMaxDelaySeconds, &seconds) == value.size()) {
    return std::chrono::seconds(static_cast<int64_t>(seconds));
  }
  // libcurl reads the date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(when) - now;
  // Zero, not nullopt: rateLimitWait then retries at once instead of backing off.
  if (wait <= std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(static_cast<int64_t>(kMaxDelaySeconds)));
}

std::chrono::nanoseconds backoffWait(int waits) {
  std::chrono::nanoseconds wait = kFirstBackoff;
  // Stopping at the maximum keeps a large `waits` from overflowing; 500 ms reaches 8 s after four
  // doublings.
  for (int i = 0; i < waits && wait < kMaxBackoff; ++i) wait *= 2;
  return std::min<std::chrono::nanoseconds>(wait, kMaxBackoff);
}

std::optional<std::chrono::nanoseconds> rateLimitWait(long status, std::string_view retryAfter, int waits,
                                                      std::chrono::system_clock::time_point now) {
  if (!isRateLimited(status, retryAfter)) return std::nullopt;
  if (auto asked = retryAfterWait(retryAfter, now)) return *asked;
  return backoffWait(waits);
}

}  // namespace brimwell::cmd
