#include "internal/command/report/report_file.hpp"

#include <filesystem>
#include <system_error>

#include "internal/command/output/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;

// True when `a` and `b` name one file: the same path once links and dots
// are resolved, or two names of one existing file.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code failed;
  const fs::path ca = fs::weakly_canonical(a, failed);
  if (failed) return false;
  const fs::path cb = fs::weakly_canonical(b, failed);
  if (failed) return false;
  if (ca == cb) return true;
  return fs::equivalent(a, b, failed) && !failed;
}

}  // namespace

errors::Error checkReportPath(const std::string& path, const std::string& outputFile,
                              const std::string& accountsFile) {
  // Replacing either whole with the report would lose what it holds.
  if (!outputFile.empty() && sameFile(path, outputFile)) {
    return format::Errorf("report file: %s is the -output-file too: give the report a file of its own", path);
  }
  if (!accountsFile.empty() && sameFile(path, accountsFile)) {
    return format::Errorf("report file: %s is the -accounts file too: give the report a file of its own", path);
  }
  if (errors::Error err = checkOutputPath(path)) return format::Errorf("report file: %w", err);
  return {};
}

errors::Error writeReportFile(const std::string& path, std::string_view content) {
  if (errors::Error err = replaceFileAtomically(path, content)) return format::Errorf("report file: %w", err);
  return {};
}

}  // namespace brimwell::cmd
