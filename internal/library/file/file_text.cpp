#include "internal/library/file/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/library/format/format.hpp"

namespace brimwell::file {

namespace {

// What a file that is not a regular one is, for the message.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "a special file";
}

}  // namespace

errors::Result<std::string> readFileUpTo(const std::string& path, size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer, with no
  // limit; a regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return format::Errorf("cannot read %q: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return format::Errorf("cannot read %q: %s", path, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return format::Errorf("cannot read %q: not a regular file (%s)", path, kindOf(st.st_mode));
  }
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
