#include "internal/library/file/temp_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace brimwell::file {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the XXXXXX of mkstemp

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `entry` is a temporary file's name for the file `name`.
bool isTemporaryOf(std::string_view entry, const std::string& name) {
  const std::string prefix = "." + name + std::string(kTempMarker);
  return entry.size() == prefix.size() + kTempSuffix && entry.substr(0, prefix.size()) == prefix;
}

// Removes the entry `name` of the folder `dir` when it is a leftover.
bool removeIfLeftover(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held, named;
  bool removed = false;
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameInode(held, named)) {
    removed = unlinkat(dir, name, 0) == 0;
  }
  close(fd);  // the lock goes with it, once the name is gone
  return removed;
}

}  // namespace

std::string temporaryPattern(const std::string& path) {
  const fs::path p(path);
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  return (folder / ("." + p.filename().string() + std::string(kTempMarker) + "XXXXXX")).string();
}

bool holdTemporary(int fd, const std::string& name) {
  // A file system without these locks cannot tell a leftover from a live
  // file either: removeIfLeftover fails the same way and removes nothing.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(name.c_str(), &named) == 0 && sameInode(held, named);
}

std::vector<std::string> removeLeftoverTemporaries(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  std::vector<std::string> removed;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return removed;
  while (const dirent* entry = readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, name)) continue;
    if (removeIfLeftover(dirfd(dir), entry->d_name)) removed.push_back((folder / entry->d_name).string());
  }
  closedir(dir);
  return removed;
}

}  // namespace brimwell::file
