/*
 * Reads a secret from a size-limited file, refusing empty content and stripping one final newline.
 */
#include "internal/command/options/secret_file.hpp"

#include "internal/library/file/file_text.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

errors::Result<std::string> readSecretFile(const std::string& path) {
  auto read = file::readFileUpTo(path, kMaxSecretFileBytes);
  if (!read.ok()) return read.error();
  std::string text = std::move(*read);
  if (text.size() > kMaxSecretFileBytes) {
    return format::Errorf("file %q is larger than %d bytes", path, kMaxSecretFileBytes);
  }
  // Exactly one newline goes: "pw\n\n" keeps its first, and a carriage return or blank stays.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return format::Errorf("file %q is empty", path);
  return text;
}

}  // namespace brimwell::cmd
