// Where and in which form a successful run hands over its result: export
// lines or one JSON object (-output), on standard output or in a private file
// (-output-file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/brimwell/accounts_output.hpp"

namespace brimwell::cmd {

// Ends the process with status 2 and one progress line when -output-file
// names a path that the result could not be written to (see
// checkOutputPath). Call it after parsing and before any network access.
void checkOutputFile();

// The result in the -output format: exportLines, jsonLine or csvTable.
std::string formatOutput(std::string_view email, std::string_view password, std::string_view uid,
                         std::string_view tenantID);

// Writes formatOutput(...) to standard output (write failures are ignored),
// or, with -output-file, replaces that file with it atomically and with mode
// 0600; standard output then gets nothing. A file that cannot be written ends
// the process with status 1 and leaves no file behind.
void writeOutput(std::string_view email, std::string_view password, std::string_view uid,
                 std::string_view tenantID);

}  // namespace brimwell::cmd

namespace brimwell::cmd {

// The result of a run's accounts in the -output format: formatOutput's for
// one account, otherwise jsonArray or csvTable (-output shell takes one
// account only, which the option check ensures).
std::string formatAccounts(const std::vector<AccountResult>& accounts, std::string_view password,
                           std::string_view tenantID);

// writeOutput for formatAccounts(...).
void writeAccounts(const std::vector<AccountResult>& accounts, std::string_view password, std::string_view tenantID);

}  // namespace brimwell::cmd
