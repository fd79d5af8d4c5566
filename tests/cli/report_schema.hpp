// Checking a run's report against docs/report.schema.json, with the
// checker of tests/support (python3-jsonschema).
#pragma once

#include <string>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {

// What is wrong with the report at `path` by the schema, one problem a line;
// empty when it fits. BRIMWELL_SOURCE_ROOT names the source tree.
inline std::string ReportSchemaProblems(const std::string& path) {
  const std::string root = BRIMWELL_SOURCE_ROOT;
  Outcome o = testsupport::Process::Start({"/usr/bin/env", "python3", root + "/tests/support/check_schema.py",
                                           root + "/docs/report.schema.json", path},
                                          BaseEnvironment())
                  ->Wait(milliseconds(30000));
  if (o.exit_code() == 0) return "";
  return o.out + o.err + (o.out.empty() && o.err.empty() ? o.Describe() : "");
}

}  // namespace brimwell::cli_test
