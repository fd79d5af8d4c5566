// A strict reader of dotenv files, as CI systems read them into variables:
// nothing but lines KEY=VALUE, each ended by a newline.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimwell::testsupport {

struct DotenvRead {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  std::string error;  // empty when every line was read
};

// Reads `text` line by line. A line is a key of ASCII letters, digits and
// "_" (not beginning with a digit), "=", and the value up to the newline,
// taken as written: no quotes or escapes are interpreted. Readers trim
// blanks (and "\r") from both ends of a value, so a value that trimming
// would change is an error here, as are an empty line, a comment, a line
// without "=", a missing final newline and a key given twice.
inline DotenvRead ReadDotenvStrictly(std::string_view text) {
  DotenvRead read;
  auto fail = [&read](size_t line, const std::string& why) {
    read.error = "line " + std::to_string(line) + ": " + why;
    return read;
  };
  auto isTrimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\0'; };
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return fail(number, "no final newline");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(number, "no \"=\"");
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return fail(number, "not a key");
    for (char c : key) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) return fail(number, "not a key");
    }
    if (!value.empty() && (isTrimmed(value.front()) || isTrimmed(value.back()))) {
      return fail(number, "the value would lose blanks at an end");
    }
    for (const auto& entry : read.entries) {
      if (entry.first == key) return fail(number, "key given twice");
    }
    read.entries.emplace_back(std::string(key), std::string(value));
  }
  return read;
}

}  // namespace brimwell::testsupport
