/*
 * Loops over write(2), dropping the accepted bytes from the view after each call, so empty input
 * makes no system call and returns 0 at once.
 */
#include "internal/library/file/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brimwell::file {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace brimwell::file
