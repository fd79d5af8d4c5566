/*
 * Turns an address pattern into a numbered list by first making sure it holds a placeholder, then
 * filling in each number.
 */
#include "internal/command/accounts/addresses.hpp"

namespace brimwell::cmd {
namespace {

std::string numbered(std::string_view pattern, int64_t n) {
  const std::string number = std::to_string(n);
  std::string out;
  for (size_t at = 0;;) {
    const size_t hit = pattern.find(kAddressNumber, at);
    // Without a further hit the length is clipped to the end of the pattern, so the remaining text
    // is copied before returning.
    out.append(pattern.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(number);
    at = hit + kAddressNumber.size();
  }
}

}  // namespace

std::vector<std::string> expandAddresses(std::string_view pattern, int64_t count) {
  std::string withNumber(pattern);
  if (withNumber.find(kAddressNumber) == std::string::npos) {
    if (count == 1) return {withNumber};
    const size_t at = withNumber.rfind('@');
    withNumber.insert(at == std::string::npos ? withNumber.size() : at, "+" + std::string(kAddressNumber));
  }
  std::vector<std::string> out;
  // A negative count would become a huge size; here it reserves nothing and the loop adds nothing.
  out.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int64_t n = 1; n <= count; ++n) out.push_back(numbered(withNumber, n));
  return out;
}

}  // namespace brimwell::cmd
