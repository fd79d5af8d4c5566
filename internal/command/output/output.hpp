// Where and in which form a successful run hands over its result: export
// lines, one JSON object, a CSV table, dotenv lines or a Kubernetes Secret
// (OutputSettings::format), on standard output or in a private file
// (OutputSettings::file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/command/output/k8s_secret_output.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The result formats.
inline constexpr std::string_view kOutputShell = "shell";
inline constexpr std::string_view kOutputJSON = "json";
inline constexpr std::string_view kOutputCSV = "csv";
inline constexpr std::string_view kOutputDotenv = "dotenv";
inline constexpr std::string_view kOutputK8sSecret = "k8s-secret";

// What the output needs to know of the run's options.
struct OutputSettings {
  std::string format{kOutputShell};  // one of the kOutput… values
  std::string file;                  // the result file; empty for standard output
  std::string secretName{kDefaultSecretName};  // the Secret's name, for kOutputK8sSecret
};

// Why the result could not be written to `settings.file` (see
// checkOutputPath), as "output file: %v"; the empty error without a file.
// Call it after parsing and before any network access.
errors::Error checkOutputFile(const OutputSettings& settings);

// Why `value`, received from outside as the result's `name` (the uid, the
// tenant id), could not be written in the settings' format, or the empty
// error. Only dotenv refuses values (checkDotenvValue); call it as soon as
// the value is known, so that no further work is done for a result that
// could not be handed over.
errors::Error checkOutputValue(const OutputSettings& settings, std::string_view name, std::string_view value);

// Why a result for the accounts `emails` cannot be written in the settings'
// format whatever the uids and the tenant id that the run will get: for
// kOutputK8sSecret, what secretDocument refuses already with empty ones (an
// error that wraps ErrSecretTooLarge, as "output: %v"). Call it before any
// network access; the empty error for the other formats.
errors::Error checkOutputFits(const OutputSettings& settings, const std::vector<std::string>& emails,
                              std::string_view password);

// The result in the settings' format: exportLines, jsonLine, csvTable or
// dotenvLines (which fails for a value that it cannot carry).
errors::Result<std::string> formatOutput(const OutputSettings& settings, std::string_view email,
                                         std::string_view password, std::string_view uid, std::string_view tenantID);

// The result of a run's accounts in the settings' format: Secrets
// (secretDocument, which may fail wrapping ErrSecretTooLarge), else formatOutput's for one account,
// otherwise jsonArray or csvTable (shell and dotenv take one account only,
// which the option check ensures).
errors::Result<std::string> formatAccounts(const OutputSettings& settings, const std::vector<AccountResult>& accounts,
                                           std::string_view password, std::string_view tenantID);

// Writes formatAccounts(...) to standard output, or, with a result file,
// replaces that file with it atomically and with mode 0600; standard output
// then gets nothing. Fails, with a message that begins "output: " or
// "output file: ", when the result cannot be formatted (nothing written),
// when the file cannot be written (no file left behind, see
// replaceFileAtomically; a result that no Secrets can hold wraps
// ErrSecretTooLarge) or when a write to standard output fails
// ("output: write: standard output: %s"), except for a reader that has gone
// away (EPIPE), which is no failure: SIGPIPE is ignored so that a closed
// pipe cannot end a run, and what it did not read is dropped like any other
// line.
[[nodiscard]] errors::Error writeAccounts(const OutputSettings& settings, const std::vector<AccountResult>& accounts,
                                          std::string_view password, std::string_view tenantID);

}  // namespace brimwell::cmd
