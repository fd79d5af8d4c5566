// Masking connection strings for the log. Any text: masking never crashes,
// and text without an "@" or a "?" comes back unchanged. A connection string built
// from settings: the masked form does not depend on the password at all, so
// no part of it can show up in the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/mongo/uri.hpp"

namespace {

// Up to three NUL-separated fields.
std::vector<std::string> Fields(std::string_view in) {
  std::vector<std::string> f(1);
  for (char c : in) {
    if (c == '\0' && f.size() < 3) {
      f.emplace_back();
    } else {
      f.back().push_back(c);
    }
  }
  f.resize(3);
  return f;
}

}  // namespace

// The first byte picks the form: odd, the rest is a raw connection string;
// even, the rest is user, password and host for buildConnectionURI.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimwell::mongo;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const std::string masked = redactConnectionURI(rest);
    if (rest.find_first_of("@?") == std::string_view::npos && masked != rest) std::abort();
    return 0;
  }
  auto f = Fields(rest);
  Conf c;
  c.User = f[0];
  c.Password = f[1];
  c.Host = f[2];
  c.Port = 27017;
  auto uri = buildConnectionURI(c);
  if (!uri.ok()) return 0;
  c.Password = "other";
  auto other = buildConnectionURI(c);
  if (!other.ok()) std::abort();
  if (redactConnectionURI(*uri) != redactConnectionURI(*other)) std::abort();
  return 0;
}
