#include "internal/library/file/file_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace brimwell::file {
namespace {

namespace fs = std::filesystem;

// The most symbolic links followed at the end of a path, as the kernel's own
// limit on a lookup.
constexpr int kMostLinks = 40;

// What a path names: the file, when it exists, and its entry (folder and
// name), when the folder can be looked at.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool entry = false;
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  std::string name;
  std::string text;  // absolute and normalised, for a folder that cannot be looked at
};

// `path` with the symbolic links at its end followed to what they name,
// whether that exists or not.
fs::path followEnd(fs::path path) {
  for (int hops = 0; hops < kMostLinks; ++hops) {
    std::error_code failed;
    if (!fs::is_symlink(fs::symlink_status(path, failed)) || failed) return path;
    const fs::path target = fs::read_symlink(path, failed);
    if (failed) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

Identity identify(const std::string& text) {
  Identity id;
  std::error_code failed;
  fs::path path = followEnd(fs::absolute(text, failed));
  if (failed) path = text;
  id.text = path.lexically_normal().string();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return id;  // a folder: its own identity says it all
  if (stat(path.parent_path().c_str(), &st) != 0) return id;
  id.entry = true;
  id.folderDev = st.st_dev;
  id.folderIno = st.st_ino;
  id.name = name;
  return id;
}

}  // namespace

bool namesOneFile(const std::string& a, const std::string& b) {
  const Identity x = identify(a), y = identify(b);
  if (x.exists && y.exists) return x.dev == y.dev && x.ino == y.ino;
  if (x.entry && y.entry) return x.folderDev == y.folderDev && x.folderIno == y.folderIno && x.name == y.name;
  return x.text == y.text;
}

std::optional<std::pair<size_t, size_t>> firstSharedFile(const std::vector<RunPath>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].path.empty()) continue;
    for (size_t j = i + 1; j < paths.size(); ++j) {
      if (paths[j].path.empty() || (!paths[i].written && !paths[j].written)) continue;
      if (namesOneFile(paths[i].path, paths[j].path)) return std::make_pair(i, j);
    }
  }
  return std::nullopt;
}

}  // namespace brimwell::file
