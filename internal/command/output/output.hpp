// Where and in which form a successful run hands over its result: export
// lines, one JSON object or dotenv lines (-output), on standard output or in
// a private file (-output-file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// Ends the process with status 2 and one progress line when -output-file
// names a path that the result could not be written to (see
// checkOutputPath). Call it after parsing and before any network access.
void checkOutputFile();

// Why `value`, received from outside as the result's `name` (the uid, the
// tenant id), could not be written in the -output format, or the empty error.
// Only dotenv refuses values (checkDotenvValue); call it as soon as the value
// is known, so that no further work is done for a result that could not be
// handed over.
errors::Error checkOutputValue(std::string_view name, std::string_view value);

// The result in the -output format: exportLines, jsonLine, csvTable or dotenvLines
// (which fails for a value that it cannot carry).
errors::Result<std::string> formatOutput(std::string_view email, std::string_view password, std::string_view uid,
                                         std::string_view tenantID);

// Writes formatOutput(...) to standard output, or, with -output-file,
// replaces that file with it atomically and with mode 0600; standard output
// then gets nothing. Fails, with a message that begins "output: " or
// "output file: ", when the result cannot be formatted (nothing written),
// when the file cannot be written (no file left behind, see
// replaceFileAtomically) or when a write to standard output fails
// ("output: write: standard output: %s"), except for a reader that has gone
// away (EPIPE), which is no failure: SIGPIPE is ignored so that a closed
// pipe cannot end a run, and what it did not read is dropped like any other
// line.
[[nodiscard]] errors::Error writeOutput(std::string_view email, std::string_view password, std::string_view uid,
                                        std::string_view tenantID);

}  // namespace brimwell::cmd

namespace brimwell::cmd {

// The result of a run's accounts in the -output format: formatOutput's for
// one account, otherwise jsonArray or csvTable (-output shell and dotenv
// take one account only, which the option check ensures).
errors::Result<std::string> formatAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                                           std::string_view tenantID);

// writeOutput for formatAccounts(...).
[[nodiscard]] errors::Error writeAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                                          std::string_view tenantID);

}  // namespace brimwell::cmd
