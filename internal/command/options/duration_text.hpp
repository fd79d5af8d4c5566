// Durations written as text: a signed sequence of decimal numbers, each with
// an optional fraction and a unit ("60s", "1m30s", "1.5h", "300ms", "-2s").
#pragma once

#include <chrono>
#include <string_view>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// Parses `text`: an optional sign, then one or more numbers (digits, an
// optional "." and more digits; at least one digit in all) each followed by
// a unit, "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m" or "h". "0"
// alone is zero. Fractions below a nanosecond are dropped. Fails with
// "invalid duration %q", "unknown unit %q in duration %q", "missing unit in
// duration %q" or "invalid duration %q: out of range" (beyond signed 64-bit
// nanoseconds).
errors::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace brimwell::cmd
