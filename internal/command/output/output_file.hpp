// Putting the run's result into a file of the user's choosing without ever
// exposing a partial copy or one that others can read.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// Empty when replaceFileAtomically(path, ...) can be expected to succeed
// later: `path` names a file (not a folder), is absent or a regular file (a
// symbolic link is refused rather than followed), and its folder lets us
// create files. Probes by creating and removing the same kind of temporary
// file that replaceFileAtomically uses; leaves nothing behind.
errors::Error checkOutputPath(const std::string& path);

// Writes `content` to a new file in the folder of `path` with mode 0600,
// flushes it to the disk and renames it to `path`, replacing any file there
// in one step: a reader sees either the old file or the whole new one. On
// failure the temporary file is removed and `path` is left as it was.
errors::Error replaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace brimwell::cmd
