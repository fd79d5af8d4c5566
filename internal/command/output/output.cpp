#include "internal/command/output/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/command/console/log.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/output/dotenv_output.hpp"
#include "internal/command/output/json_output.hpp"
#include "internal/command/output/output_file.hpp"
#include "internal/command/output/shell_output.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {

void checkOutputFile() {
  if (flagOutputFile.empty()) return;
  if (errors::Error err = checkOutputPath(flagOutputFile)) {
    logf("output file: %v", err);
    std::_Exit(2);
  }
}

errors::Error checkOutputValue(std::string_view name, std::string_view value) {
  if (flagOutput != kOutputDotenv) return {};
  if (errors::Error err = checkDotenvValue(value)) {
    return format::Errorf("%s \"%s\" cannot be written as -output dotenv: it %v", name, format::Printable(value), err);
  }
  return {};
}

namespace {

errors::Error writeResult(const errors::Result<std::string>& text) {
  if (!text.ok()) return format::Errorf("output: %w", text.error());
  if (flagOutputFile.empty()) {
    const int failed = logger::TryWriteLocked(STDOUT_FILENO, *text);
    if (failed == 0 || failed == EPIPE) return {};
    return format::Errorf("output: write: standard output: %s", std::strerror(failed));
  }
  if (errors::Error err = replaceFileAtomically(flagOutputFile, *text)) return format::Errorf("output file: %w", err);
  return {};
}

}  // namespace

errors::Result<std::string> formatOutput(std::string_view email, std::string_view password, std::string_view uid,
                                         std::string_view tenantID) {
  if (flagOutput == kOutputJSON) return jsonLine(email, password, uid, tenantID);
  if (flagOutput == kOutputCSV) return csvTable({{std::string(email), std::string(uid)}}, password, tenantID);
  if (flagOutput == kOutputDotenv) return dotenvLines(email, password, uid, tenantID);
  return exportLines(email, password, uid, tenantID);
}

errors::Error writeOutput(std::string_view email, std::string_view password, std::string_view uid,
                          std::string_view tenantID) {
  return writeResult(formatOutput(email, password, uid, tenantID));
}

errors::Result<std::string> formatAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                                           std::string_view tenantID) {
  if (accounts.size() == 1) return formatOutput(accounts[0].email, password, accounts[0].uid, tenantID);
  if (flagOutput == kOutputCSV) return csvTable(accounts, password, tenantID);
  return jsonArray(accounts, password, tenantID);
}

errors::Error writeAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                            std::string_view tenantID) {
  return writeResult(formatAccounts(accounts, password, tenantID));
}

}  // namespace brimwell::cmd
