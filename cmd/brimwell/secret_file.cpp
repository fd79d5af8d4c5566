/*
 * Reads a secret from a file in chunks, strips one final newline and refuses empty or oversized
 * content, so a caller gets either text or an error naming the path.
 */
#include "cmd/brimwell/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

errors::Error readError(const std::string& path, int err) {
  return format::Errorf("cannot read %q: %s", path, std::strerror(err));
}

}  // namespace

errors::Result<std::string> readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return readError(path, errno);
  std::string text;
  char buf[4096];
  // Saved here because close may overwrite errno before the error is built.
  int err = 0;
  // The last chunk may pass the limit, which lets the check below tell too large from exactly
  // full.
  while (text.size() <= kMaxSecretFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return readError(path, err);
  if (text.size() > kMaxSecretFileBytes) {
    return format::Errorf("file %q is larger than %d bytes", path, kMaxSecretFileBytes);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return format::Errorf("file %q is empty", path);
  return text;
}

}  // namespace brimwell::cmd
