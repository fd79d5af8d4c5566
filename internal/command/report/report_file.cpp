#include "internal/command/report/report_file.hpp"

#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

errors::Error checkReportPath(const std::string& path, const std::string& outputFile,
                              const std::string& accountsFile) {
  // Replacing either whole with the report would lose what it holds.
  if (!outputFile.empty() && file::sameFile(path, outputFile)) {
    return format::Errorf("report file: %s is the -output-file too: give the report a file of its own", path);
  }
  if (!accountsFile.empty() && file::sameFile(path, accountsFile)) {
    return format::Errorf("report file: %s is the -accounts file too: give the report a file of its own", path);
  }
  if (errors::Error err = file::checkOutputPath(path)) return format::Errorf("report file: %w", err);
  return {};
}

errors::Error writeReportFile(const std::string& path, std::string_view content) {
  if (errors::Error err = file::replaceFileAtomically(path, content)) return format::Errorf("report file: %w", err);
  return {};
}

}  // namespace brimwell::cmd
