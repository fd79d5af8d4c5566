// The port's environment default: whatever the variable holds, envOrInt
// gives the number a plain scan gives (blanks, one sign, digits up to the
// first other byte), or the default when there is no digit or the number
// does not fit in 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/command/options/settings.hpp"

namespace {

constexpr char kVar[] = "BRIMWELL_FUZZ_PORT";
constexpr int64_t kDefault = 27017;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int64_t Scan(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  __int128 n = 0;
  size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    n = n * 10 + (v[i] - '0');
    if (n > (static_cast<__int128>(1) << 64)) return kDefault;
  }
  if (digits == 0) return kDefault;
  if (negative) n = -n;
  if (n > INT64_MAX || n < INT64_MIN) return kDefault;
  return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An environment value ends at its first NUL byte.
  std::string value(reinterpret_cast<const char*>(data), size);
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  setenv(kVar, value.c_str(), 1);
  const int64_t got = brimwell::cmd::envOrInt(kVar, kDefault);
  if (got != (value.empty() ? kDefault : Scan(value))) std::abort();
  return 0;
}
