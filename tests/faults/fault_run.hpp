// Small helpers shared by the fault tests: where the shared test server is,
// the store options of a run, and reading a run's streams.
#pragma once

#include <string>
#include <vector>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::fault_test {

using cli_test::Clock;
using cli_test::milliseconds;

// Host and port of BRIMWELL_TEST_MONGO_URI; host empty when it is unusable.
struct StoreAddress {
  std::string host;
  int port = 0;
};
StoreAddress SharedStore();

// -mongo-host, -mongo-port and -mongo-db.
std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database);

// The lines of `err` that the command itself wrote ("[brimwell] ...").
std::vector<std::string> ProgressLines(const std::string& err);

// The last line of `text`, without its newline.
std::string LastLine(const std::string& text);

// The lines of `out` that start with "export ".
std::vector<std::string> ExportLines(const std::string& out);

}  // namespace brimwell::fault_test
