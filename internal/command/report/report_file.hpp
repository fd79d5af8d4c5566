// Where the report goes: a file that the run replaces whole, as it does the
// result file (output_file.hpp).
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// Why the report cannot go to `path`, or the empty error: the path is the
// result file's (`outputFile`) or the accounts file's (`accountsFile`),
// either of which may be empty for none, as the same file or a link to it
// ("report file: %s is the -output-file too: ..."), or it fails
// checkOutputPath ("report file: %v"). Call it after parsing and before any
// network access.
errors::Error checkReportPath(const std::string& path, const std::string& outputFile,
                              const std::string& accountsFile);

// Replaces the file at `path` with `content` as replaceFileAtomically does
// (a temporary file of mode 0600 in its folder, renamed into place):
// "report file: %v" on failure.
errors::Error writeReportFile(const std::string& path, std::string_view content);

}  // namespace brimwell::cmd
