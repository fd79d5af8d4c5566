// Putting a result into a file of the user's choosing without ever exposing
// a partial copy or one that others can read or swap.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::file {

// Empty when replaceFileAtomically(path, ...) can be expected to succeed
// later: `path` names a file (not a folder), is absent or a regular file of
// this process's user (a symbolic link is refused rather than followed, a
// file of another user is not replaced), and its folder lets us create files
// and keeps other users from swapping them: a folder that every user may
// write must have the sticky bit. Probes by creating and removing the same
// kind of temporary file that replaceFileAtomically uses; leaves nothing
// behind.
errors::Error checkOutputPath(const std::string& path);

// True when `a` and `b` name one file, whether it exists yet or not
// (file::namesOneFile). For telling apart the files a run replaces whole.
bool sameFile(const std::string& a, const std::string& b);

// Writes `content` to a new file in the folder of `path` with mode 0600,
// flushes it to the disk and renames it to `path`, replacing any file there
// in one step: a reader sees either the old file or the whole new one. Then
// checks that the file at `path` is the one it wrote (someone else who can
// write the folder could have put another there), and fails if not. On
// failure the temporary file is removed and `path` is left as it was, but
// for that last check, which finds it changed by someone else.
errors::Error replaceFileAtomically(const std::string& path, std::string_view content);

// Removes every temporary file that replaceFileAtomically has made and not
// yet renamed or removed, and makes the calls from then on fail before they
// create one: for a process that a signal is about to end, from any thread.
// Waits at most half a second for a rename in progress.
void removeTemporaryFiles();

}  // namespace brimwell::file
