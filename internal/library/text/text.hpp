// Small text helpers that several parts of the tool share. Only the ASCII
// letters change case; every other byte (UTF-8 included) is compared and
// copied as it is, whatever the process's locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brimwell::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
inline int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// True when `a` and `b` are the same text but for the case of ASCII letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// The ASCII white space that TrimSpace removes.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without the characters of `cut` at either end.
inline std::string_view TrimSpace(std::string_view s, std::string_view cut = kASCIISpace) {
  const size_t first = s.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cut) - first + 1);
}

// Reads the decimal digits at the front of `s`: returns how many there are
// and sets `*value` to their number, held at `max` when it is larger (so a
// caller that must tell a number above its limit passes one more than it).
inline size_t ScanDecimal(std::string_view s, uint64_t max, uint64_t* value) {
  uint64_t n = 0;
  size_t digits = 0;
  for (; digits < s.size() && IsDigit(s[digits]); ++digits) {
    const auto d = static_cast<uint64_t>(s[digits] - '0');
    n = (d > max || n > (max - d) / 10) ? max : n * 10 + d;
  }
  *value = n;
  return digits;
}

}  // namespace brimwell::text
