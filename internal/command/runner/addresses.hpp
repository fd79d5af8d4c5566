// The addresses of a run that registers several accounts at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimwell::cmd {

// The placeholder that an address pattern numbers.
inline constexpr std::string_view kAddressNumber = "{n}";

// The `count` addresses of `pattern`, numbered 1 to `count` in that order:
// each "{n}" in it replaced by the number. A pattern without "{n}" gets
// "+{n}" before its last "@" (at its end when it has none) when `count` is
// above 1, and stands for itself alone when `count` is 1. The same pattern
// always gives the same addresses.
std::vector<std::string> expandAddresses(std::string_view pattern, int64_t count);

// The `count` addresses of `pattern` numbered `first` on, for a run that
// adds to accounts made before: a pattern without "{n}" always gets "+{n}",
// so that no number gives the bare address, which only expandAddresses'
// single account uses.
std::vector<std::string> expandAddressesFrom(std::string_view pattern, int64_t first, int64_t count);

}  // namespace brimwell::cmd
