#include "cmd/brimwell/json_record.hpp"

namespace brimwell::cmd::jsonrecord {
namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The decoder itself is not recursive, but the serializer and the copy of a
// value recurse once per level of nesting, so a body from outside nested a
// few tens of thousands of levels deep would overflow the stack. No answer of
// these APIs comes anywhere near this depth.
constexpr int kMaxNesting = 512;

// True when arrays and objects in `text` nest deeper than kMaxNesting,
// brackets inside strings not counted.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

errors::Result<json> ParseProjected(std::string_view text, const Shape& shape, std::string* raw) {
  if (nestedTooDeep(text)) return format::Errorf("JSON nested deeper than %d levels", kMaxNesting);
  auto projected = project(text, shape);
  if (!projected.ok()) return projected.error();
  if (raw != nullptr) *raw = std::move(projected->raw);
  try {
    return json::parse(projected->json);
  } catch (const json::exception& e) {
    return errors::New(parserMessage(e));
  }
}

}  // namespace brimwell::cmd::jsonrecord
