#include "internal/command/output/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/command/output/dotenv_output.hpp"
#include "internal/command/output/json_output.hpp"
#include "internal/command/output/shell_output.hpp"
#include "internal/library/file/output_file.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {

errors::Error checkOutputFile(const OutputSettings& settings) {
  if (settings.file.empty()) return {};
  if (errors::Error err = file::checkOutputPath(settings.file)) return format::Errorf("output file: %w", err);
  return {};
}

errors::Error checkOutputValue(const OutputSettings& settings, std::string_view name, std::string_view value) {
  if (settings.format != kOutputDotenv) return {};
  if (errors::Error err = checkDotenvValue(value)) {
    // Unlike the error of dotenvLines, this message shows the value, so it suits a uid or a tenant
    // id but not the password.
    return format::Errorf("%s \"%s\" cannot be written as -output dotenv: it %v", name, format::Printable(value), err);
  }
  return {};
}

errors::Error checkOutputFits(const OutputSettings& settings, const std::vector<std::string>& emails,
                              std::string_view password) {
  if (settings.format != kOutputK8sSecret) return {};
  std::vector<AccountResult> accounts;
  accounts.reserve(emails.size());
  for (const std::string& email : emails) accounts.push_back({email, ""});
  auto secret = secretDocument(settings.secretName, accounts, password, "", /*bound=*/true);
  if (!secret.ok()) return format::Errorf("output: %w", secret.error());
  return {};
}

errors::Result<std::string> formatOutput(const OutputSettings& settings, std::string_view email,
                                         std::string_view password, std::string_view uid, std::string_view tenantID) {
  if (settings.format == kOutputJSON) return jsonLine(email, password, uid, tenantID);
  if (settings.format == kOutputCSV) return csvTable({{std::string(email), std::string(uid)}}, password, tenantID);
  if (settings.format == kOutputDotenv) return dotenvLines(email, password, uid, tenantID);
  // A format that matches none of the three above gets export lines, kOutputShell among them.
  return exportLines(email, password, uid, tenantID);
}

errors::Result<std::string> formatAccounts(const OutputSettings& settings, const std::vector<AccountResult>& accounts,
                                           std::string_view password, std::string_view tenantID) {
  if (settings.format == kOutputK8sSecret) {
    auto secret = secretDocument(settings.secretName, accounts, password, tenantID);
    if (!secret.ok()) return secret.error();
    return std::move(secret->text);
  }
  if (accounts.size() == 1) return formatOutput(settings, accounts[0].email, password, accounts[0].uid, tenantID);
  if (settings.format == kOutputCSV) return csvTable(accounts, password, tenantID);
  return jsonArray(accounts, password, tenantID);
}

errors::Error writeAccounts(const OutputSettings& settings, const std::vector<AccountResult>& accounts,
                            std::string_view password, std::string_view tenantID) {
  auto text = formatAccounts(settings, accounts, password, tenantID);
  if (!text.ok()) return format::Errorf("output: %w", text.error());
  if (settings.file.empty()) {
    const int failed = logger::TryWriteLocked(STDOUT_FILENO, *text);
    if (failed == 0 || failed == EPIPE) return {};
    return format::Errorf("output: write: standard output: %s", std::strerror(failed));
  }
  if (errors::Error err = file::replaceFileAtomically(settings.file, *text)) return format::Errorf("output file: %w", err);
  return {};
}

}  // namespace brimwell::cmd
