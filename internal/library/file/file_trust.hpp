// The checks that a file which a run writes or trusts is out of other users'
// reach: its owner and mode, and a folder where no other user can swap it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::file {

// Why another user could swap a file in `folder` for one of theirs: it is
// writable by every user and has no sticky bit. Empty when it is not so, or
// when `folder` cannot be looked at (the caller's own open names that).
errors::Error checkFolderKeepsOthersOut(const std::string& folder);

// The folder that `path` names its file in ("." for a bare name).
std::string folderOf(const std::string& path);

// Why the file at `path`, of which `st` is the stat, is not this process's
// user's own: it belongs to another user, or with `writableByOthersToo`
// false, its group or every user may write it. `use` ends the sentence
// ("a run replaces only a file of its own user").
errors::Error checkOwnFile(const std::string& path, const struct stat& st, bool writableByOthersToo,
                           std::string_view use);

}  // namespace brimwell::file
