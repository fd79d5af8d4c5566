/*
 * Renders one account's result as text and delivers it to a single destination, the path having
 * been checked early by checkOutputFile; writeOutput builds the whole text before it touches that
 * destination.
 */
#include "cmd/brimwell/output.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cmd/brimwell/json_output.hpp"
#include "cmd/brimwell/output_file.hpp"
#include "cmd/brimwell/settings.hpp"
#include "cmd/brimwell/shell_output.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {

void checkOutputFile() {
  // An empty path selects standard output, so there is no path to check.
  if (flagOutputFile.empty()) return;
  if (errors::Error err = checkOutputPath(flagOutputFile)) {
    logf("output file: %v", err);
    // Skips exit handlers and static destructors; bad arguments end with status 2 too.
    std::_Exit(2);
  }
}

std::string formatOutput(std::string_view email, std::string_view password, std::string_view uid,
                         std::string_view tenantID) {
  if (flagOutput == kOutputJSON) return jsonLine(email, password, uid, tenantID);
  return exportLines(email, password, uid, tenantID);
}

void writeOutput(std::string_view email, std::string_view password, std::string_view uid,
                 std::string_view tenantID) {
  const std::string text = formatOutput(email, password, uid, tenantID);
  if (flagOutputFile.empty()) {
    logger::WriteLocked(STDOUT_FILENO, text);
    // Without this return the empty path would reach replaceFileAtomically.
    return;
  }
  if (errors::Error err = replaceFileAtomically(flagOutputFile, text)) exitf("output file: %v", err);
}

}  // namespace brimwell::cmd
