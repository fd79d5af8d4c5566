// Small text helpers that several parts of the tool share. Only the ASCII
// letters change case; every other byte (UTF-8 included) is compared and
// copied as it is, whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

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

}  // namespace brimwell::text
