// The temporary files that a writer of a file puts beside it
// (".NAME.tmp-XXXXXX", renamed to NAME once whole) and that a writer killed
// midway leaves behind, with whatever it was writing in them.
//
// A live writer holds an flock(2) lock on its temporary file from its
// creation until it is renamed or removed; the kernel drops the lock of a
// process that dies. So a file of the name's form whose lock can be had is a
// leftover.
#pragma once

#include <string>
#include <vector>

namespace brimwell::file {

// The mkstemp(3) template of a temporary file for `path`, in its folder.
std::string temporaryPattern(const std::string& path);

// Takes the live writer's lock on `fd`, a temporary file just made as
// `name`, and checks that `name` is still that file (a remover could have
// taken it for a leftover before the lock). False when the caller should
// close it and make another.
bool holdTemporary(int fd, const std::string& name);

// Removes the leftover temporary files of `path`: those of its form in its
// folder that are regular files of this process's user and that no live
// writer holds. Returns the names removed. Failures are silent: a leftover
// that stays harms no later write.
std::vector<std::string> removeLeftoverTemporaries(const std::string& path);

}  // namespace brimwell::file
