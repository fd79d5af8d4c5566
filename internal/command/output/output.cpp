#include "internal/command/output/output.hpp"

#include <unistd.h>

#include <cstdlib>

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

void writeResult(const errors::Result<std::string>& text) {
  if (!text.ok()) exitf("output: %v", text.error());
  if (flagOutputFile.empty()) {
    logger::WriteLocked(STDOUT_FILENO, *text);
    return;
  }
  if (errors::Error err = replaceFileAtomically(flagOutputFile, *text)) exitf("output file: %v", err);
}

}  // namespace

errors::Result<std::string> formatOutput(std::string_view email, std::string_view password, std::string_view uid,
                                         std::string_view tenantID) {
  if (flagOutput == kOutputJSON) return jsonLine(email, password, uid, tenantID);
  if (flagOutput == kOutputCSV) return csvTable({{std::string(email), std::string(uid)}}, password, tenantID);
  if (flagOutput == kOutputDotenv) return dotenvLines(email, password, uid, tenantID);
  return exportLines(email, password, uid, tenantID);
}

void writeOutput(std::string_view email, std::string_view password, std::string_view uid,
                 std::string_view tenantID) {
  writeResult(formatOutput(email, password, uid, tenantID));
}

errors::Result<std::string> formatAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                                           std::string_view tenantID) {
  if (accounts.size() == 1) return formatOutput(accounts[0].email, password, accounts[0].uid, tenantID);
  if (flagOutput == kOutputCSV) return csvTable(accounts, password, tenantID);
  return jsonArray(accounts, password, tenantID);
}

void writeAccounts(const std::vector<AccountResult>& accounts, std::string_view password, std::string_view tenantID) {
  writeResult(formatAccounts(accounts, password, tenantID));
}

}  // namespace brimwell::cmd
