#include "internal/library/file/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal/library/file/file_identity.hpp"
#include "internal/library/file/file_trust.hpp"
#include "internal/library/file/temp_leftovers.hpp"
#include "internal/library/file/write_all.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::file {
namespace {

namespace fs = std::filesystem;

// The folder of `path` ("." for a bare name) and the mkstemp template of a
// hidden temporary file in it.
struct TempName {
  std::string folder;
  std::string pattern;
};

TempName tempNameFor(const std::string& path) { return {folderOf(path), temporaryPattern(path)}; }

// The temporary files that exist at the moment, so that a process ended by
// a signal can remove them. A name is added as its file is created and taken
// out as the file is renamed or removed, each under the lock, so the list
// never misses a file that exists. Once `closed`, no file is created or
// renamed any more.
struct TempFiles {
  std::timed_mutex mu;
  std::vector<std::string> names;
  bool closed = false;
};

TempFiles& tempFiles() {
  static TempFiles* files = new TempFiles;  // used by the signal thread while the process ends
  return *files;
}

void forgetLocked(TempFiles& files, const std::string& name) {
  files.names.erase(std::remove(files.names.begin(), files.names.end(), name), files.names.end());
}

// Creates the temporary file with mode 0600 whatever the umask, holding the
// live writer's lock on it (holdTemporary) until it is closed; the
// name goes back into `name`. -1 with errno set on failure.
int createTemp(std::string& name) {
  TempFiles& files = tempFiles();
  std::lock_guard<std::timed_mutex> hold(files.mu);
  if (files.closed) {
    errno = ECANCELED;
    return -1;
  }
  const std::string pattern = name;
  int fd = -1;
  // Another run that took the new file for a leftover before its lock was
  // held removes it: this one then makes another.
  for (int tries = 0; fd < 0; ++tries) {
    if (tries == 8) {
      errno = EAGAIN;
      return -1;
    }
    name = pattern;
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (!holdTemporary(fd, name)) {
      close(fd);
      fd = -1;
    }
  }
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int saved = errno;
    close(fd);
    unlink(name.c_str());
    errno = saved;
    return -1;
  }
  files.names.push_back(name);
  return fd;
}

void removeTemp(const std::string& name) {
  TempFiles& files = tempFiles();
  std::lock_guard<std::timed_mutex> hold(files.mu);
  unlink(name.c_str());
  forgetLocked(files, name);
}

// rename(2) of the temporary file `name` to `path`; false with errno set.
bool renameTemp(const std::string& name, const std::string& path) {
  TempFiles& files = tempFiles();
  std::lock_guard<std::timed_mutex> hold(files.mu);
  if (files.closed) {
    errno = ECANCELED;
    return false;
  }
  if (rename(name.c_str(), path.c_str()) != 0) return false;
  forgetLocked(files, name);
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
    if (errors::Error err = checkOwnFile(path, st, /*writableByOthersToo=*/true,
                                               "a run replaces only a file of its own user")) {
      return err;
    }
  } else if (errno != ENOENT) {
    return format::Errorf("%s: %s", path, errnoText(errno));
  }
  TempName temp = tempNameFor(path);
  if (errors::Error err = checkFolderKeepsOthersOut(temp.folder)) return err;
  // What an earlier run that was killed while it wrote here left (its
  // passwords among it) goes before this run writes.
  removeLeftoverTemporaries(path);
  int fd = createTemp(temp.pattern);
  if (fd < 0) return format::Errorf("cannot create a file in %s: %s", temp.folder, errnoText(errno));
  removeTemp(temp.pattern);
  close(fd);
  return {};
}

errors::Error replaceFileAtomically(const std::string& path, std::string_view content) {
  TempName temp = tempNameFor(path);
  int fd = createTemp(temp.pattern);
  if (fd < 0) return format::Errorf("cannot create a file in %s: %s", temp.folder, errnoText(errno));
  std::string failure;
  struct stat written;
  if (const int err = writeAll(fd, content); err != 0) {
    failure = errnoText(err);
  } else if (fsync(fd) != 0 || fstat(fd, &written) != 0) {
    failure = errnoText(errno);
  }
  if (!failure.empty()) {
    removeTemp(temp.pattern);
    close(fd);
    return format::Errorf("write %s: %s", temp.pattern, failure);
  }
  // Closed (its lock given up) only once it has its own name or is gone.
  const bool renamed = renameTemp(temp.pattern, path);
  const std::string reason = errnoText(errno);
  if (!renamed) removeTemp(temp.pattern);
  close(fd);
  if (!renamed) {
    return format::Errorf("rename %s to %s: %s", temp.pattern, path, reason);
  }
  struct stat placed;
  if (lstat(path.c_str(), &placed) != 0 || placed.st_dev != written.st_dev || placed.st_ino != written.st_ino) {
    return format::Errorf("%s is not the file this run wrote: another was put in its place", path);
  }
  return {};
}

void removeTemporaryFiles() {
  TempFiles& files = tempFiles();
  std::unique_lock<std::timed_mutex> hold(files.mu, std::chrono::milliseconds(500));
  if (!hold.owns_lock()) return;
  files.closed = true;
  for (const std::string& name : files.names) unlink(name.c_str());
  files.names.clear();
}

bool sameFile(const std::string& a, const std::string& b) { return namesOneFile(a, b); }

}  // namespace brimwell::file
