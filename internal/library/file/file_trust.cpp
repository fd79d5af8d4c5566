/*
 * Decides from the owner and mode bits in a stat whether other users could change a file or swap
 * it in its folder, and words the reason as an error; the empty error means no objection.
 */
#include "internal/library/file/file_trust.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/library/format/format.hpp"

namespace brimwell::file {

errors::Error checkFolderKeepsOthersOut(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return {};
  // In a sticky folder only the owner of the entry, the owner of the folder or a privileged
  // process may rename or delete an entry, so mode 1777 passes and 0777 does not.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return format::Errorf(
        "the folder %s is writable by every user and has no sticky bit, so another user could put a file of "
        "theirs in place of this run's; use a folder that only you can write",
        folder);
  }
  return {};
}

std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

errors::Error checkOwnFile(const std::string& path, const struct stat& st, bool writableByOthersToo,
                           std::string_view use) {
  if (st.st_uid != geteuid()) {
    return format::Errorf("%s belongs to another user (uid %d); %s", path, st.st_uid, use);
  }
  if (!writableByOthersToo && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask leaves at most four octal digits, which with the terminator take five of the eight
    // bytes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return format::Errorf("%s has mode %s: others than its owner may write it; %s (chmod 600 %s)", path, mode, use,
                          path);
  }
  return {};
}

}  // namespace brimwell::file
