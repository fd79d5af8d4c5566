// Small helpers shared by the fault tests: the store options of a run, and reading a run's streams.
#pragma once

#include <string>
#include <vector>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/store.hpp"

namespace brimwell::fault_test {

using testsupport::Clock;
using testsupport::milliseconds;
using testsupport::SharedStore;
using testsupport::StoreAddress;

// -mongo-host, -mongo-port and -mongo-db.
std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database);

// The lines of `err` that the command itself wrote ("[brimwell] ...").
std::vector<std::string> ProgressLines(const std::string& err);

// The last line of `text`, without its newline.
std::string LastLine(const std::string& text);

// The lines of `out` that start with "export ".
std::vector<std::string> ExportLines(const std::string& out);

}  // namespace brimwell::fault_test
