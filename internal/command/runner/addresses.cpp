#include "internal/command/runner/addresses.hpp"

namespace brimwell::cmd {
namespace {

std::string numbered(std::string_view pattern, int64_t n) {
  const std::string number = std::to_string(n);
  std::string out;
  for (size_t at = 0;;) {
    const size_t hit = pattern.find(kAddressNumber, at);
    out.append(pattern.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(number);
    at = hit + kAddressNumber.size();
  }
}

// `pattern` with "+{n}" before its last "@" (at its end when it has none)
// unless it holds "{n}" already.
std::string withNumber(std::string_view pattern) {
  std::string out(pattern);
  if (out.find(kAddressNumber) != std::string::npos) return out;
  const size_t at = out.rfind('@');
  out.insert(at == std::string::npos ? out.size() : at, "+" + std::string(kAddressNumber));
  return out;
}

}  // namespace

std::vector<std::string> expandAddresses(std::string_view pattern, int64_t count) {
  if (count == 1 && pattern.find(kAddressNumber) == std::string_view::npos) return {std::string(pattern)};
  return expandAddressesFrom(pattern, 1, count);
}

std::vector<std::string> expandAddressesFrom(std::string_view pattern, int64_t first, int64_t count) {
  const std::string numberedPattern = withNumber(pattern);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int64_t n = first; n < first + count; ++n) out.push_back(numbered(numberedPattern, n));
  return out;
}

}  // namespace brimwell::cmd
