#include "internal/library/file/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/library/format/format.hpp"

namespace brimwell::file {

errors::Result<std::string> readFileUpTo(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return format::Errorf("cannot read %q: %s", path, std::strerror(errno));
  std::string text;
  char buf[4096];
  int err = 0;
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return format::Errorf("cannot read %q: %s", path, std::strerror(err));
  return text;
}

}  // namespace brimwell::file
