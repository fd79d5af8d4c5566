/*
 * Turns a time stamp into nanoseconds since the Unix epoch. parseMailTime walks the text once,
 * left to right, with a position that digits and expect move forward only when they match, so the
 * first mismatch ends the parse with nothing. The fields are then joined into seconds through
 * daysFromCivil, and the range is checked before the multiplication.
 */
#include "internal/command/mailbox/mail_time.hpp"

#include <limits>

#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

// Reads `n` digits at `*pos` into `*out` and moves past them.
bool digits(std::string_view s, size_t* pos, size_t n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* pos, std::string_view chars) {
  if (*pos >= s.size() || chars.find(s[*pos]) == std::string_view::npos) return false;
  ++*pos;
  return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1: December 20 gives (153 * 9 + 2) / 5 + 19 = 294.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last term makes 1970-01-01 day 0: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parseMailTime(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, &pos, 4, &year) || !expect(s, &pos, "-") || !digits(s, &pos, 2, &month) ||
      !expect(s, &pos, "-") || !digits(s, &pos, 2, &day) || !expect(s, &pos, "Tt") ||
      !digits(s, &pos, 2, &hour) || !expect(s, &pos, ":") || !digits(s, &pos, 2, &minute) ||
      !expect(s, &pos, ":") || !digits(s, &pos, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    for (; pos < s.size() && text::IsDigit(s[pos]); ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (n == 0) return std::nullopt;
    // Pads to nanoseconds: ".47" leaves 47 after two digits, and seven more factors of ten make
    // 470000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, &pos, 2, &oh) || !expect(s, &pos, ":") || !digits(s, &pos, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Local time is ahead of UTC by the offset, hence the subtraction.
  const int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second - offsetSeconds;
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Checked in whole seconds, since the product below could overflow; the spare second in kLimit
  // leaves room for the fraction.
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return seconds * 1000000000 + nanos;
}

}  // namespace brimwell::cmd
