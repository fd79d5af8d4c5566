#include "internal/command/output/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;

std::string errnoText() { return std::strerror(errno); }

// The folder of `path` ("." for a bare name) and the mkstemp template of a
// hidden temporary file in it.
struct TempName {
  std::string folder;
  std::string pattern;
};

TempName tempNameFor(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return {folder.string(), (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string()};
}

// Creates the temporary file with mode 0600 whatever the umask; the name
// goes back into `name`. -1 with errno set on failure.
int createTemp(std::string& name) {
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int saved = errno;
    close(fd);
    unlink(name.c_str());
    errno = saved;
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

errors::Error checkOutputPath(const std::string& path) {
  const fs::path p(path);
  if (!p.has_filename()) return format::Errorf("%s names a folder, not a file", path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return format::Errorf("%s is a folder", path);
    if (!S_ISREG(st.st_mode)) return format::Errorf("%s exists and is not a regular file", path);
  } else if (errno != ENOENT) {
    return format::Errorf("%s: %s", path, errnoText());
  }
  TempName temp = tempNameFor(p);
  int fd = createTemp(temp.pattern);
  if (fd < 0) return format::Errorf("cannot create a file in %s: %s", temp.folder, errnoText());
  close(fd);
  unlink(temp.pattern.c_str());
  return {};
}

errors::Error replaceFileAtomically(const std::string& path, std::string_view content) {
  TempName temp = tempNameFor(fs::path(path));
  int fd = createTemp(temp.pattern);
  if (fd < 0) return format::Errorf("cannot create a file in %s: %s", temp.folder, errnoText());
  std::string failure;
  if (!writeAll(fd, content) || fsync(fd) != 0) failure = errnoText();
  if (close(fd) != 0 && failure.empty()) failure = errnoText();
  if (!failure.empty()) {
    unlink(temp.pattern.c_str());
    return format::Errorf("write %s: %s", temp.pattern, failure);
  }
  if (rename(temp.pattern.c_str(), path.c_str()) != 0) {
    const std::string reason = errnoText();
    unlink(temp.pattern.c_str());
    return format::Errorf("rename %s to %s: %s", temp.pattern, path, reason);
  }
  return {};
}

}  // namespace brimwell::cmd
