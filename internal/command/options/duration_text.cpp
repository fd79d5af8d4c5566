#include "internal/command/options/duration_text.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

// Nanoseconds per unit; the longest names first where one is a prefix of another.
constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

// The unit at the front of `s` and its scale, or 0 when there is none that fits.
uint64_t takeUnit(std::string_view& s, std::string_view* name) {
  size_t end = 0;
  while (end < s.size() && s[end] != '.' && !text::IsDigit(s[end])) ++end;
  *name = s.substr(0, end);
  for (const auto& [unit, scale] : kUnits) {
    if (*name == unit) {
      s.remove_prefix(end);
      return scale;
    }
  }
  return 0;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return format::Errorf("invalid duration %q", text);

  // The sum is kept as an unsigned magnitude; its limit is the magnitude of
  // the most negative or the most positive value, by sign.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t total = 0;
  const auto outOfRange = [&] { return format::Errorf("invalid duration %q: out of range", text); };
  while (!s.empty()) {
    // Held at one past the limit, which no scale brings into range.
    uint64_t whole = 0;
    size_t digits = text::ScanDecimal(s, limit + 1, &whole);
    s.remove_prefix(digits);
    // The fraction as a numerator over a power of ten; digits past the
    // nineteenth cannot change a nanosecond count and are skipped.
    uint64_t fraction = 0, denominator = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      for (; !s.empty() && text::IsDigit(s.front()); s.remove_prefix(1), ++digits) {
        if (denominator > std::numeric_limits<uint64_t>::max() / 10) continue;
        fraction = fraction * 10 + static_cast<uint64_t>(s.front() - '0');
        denominator *= 10;
      }
    }
    if (digits == 0) return format::Errorf("invalid duration %q", text);
    std::string_view unitName;
    const uint64_t scale = takeUnit(s, &unitName);
    if (unitName.empty()) return format::Errorf("missing unit in duration %q", text);
    if (scale == 0) return format::Errorf("unknown unit %q in duration %q", unitName, text);
    if (whole > limit / scale) return outOfRange();
    uint64_t part = whole * scale;
    // scale < 2^42 and fraction < denominator <= 10^19, so split to stay in range.
    part += static_cast<uint64_t>(static_cast<long double>(fraction) * scale / denominator);
    if (part > limit - total) return outOfRange();
    total += part;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace brimwell::cmd
