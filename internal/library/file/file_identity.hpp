// Whether two paths name one file, told by what they resolve to rather than
// by their text, and whether the file exists yet or not: "n.jsonl",
// "./n.jsonl", "sub/../n.jsonl", a hard link and a symbolic link to it are
// one file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimwell::file {

// True when `a` and `b` name one file: two names of one existing file, or
// one name (the same entry) in one folder, the folder told by its identity
// (device and inode) once symbolic links at the end of the path are
// followed. A path whose folder cannot be looked at is compared by its
// absolute, normalised text.
bool namesOneFile(const std::string& a, const std::string& b);

// A path a run uses, and whether the run replaces or adds to it.
struct RunPath {
  std::string label;  // how messages name it ("-output-file", "ADMIN_PASSWORD_FILE")
  std::string path;   // empty: not used by this run
  bool written = false;
};

// The first two of `paths` that name one file while at least one of the two
// is written (two files that are only read may be one), as indexes into
// `paths`; nothing when there are none.
std::optional<std::pair<size_t, size_t>> firstSharedFile(const std::vector<RunPath>& paths);

}  // namespace brimwell::file
