// Small helpers shared by the fault tests: the store options of a run, and reading a run's streams.
#pragma once

#include <memory>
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

// Waits up to 20 s for `run` to log a store operation on `collection` whose
// name begins with `op` (empty: any): its line on standard output, or its
// slow-call line on standard error when the store took over 500 ms, as it
// may on a loaded machine. False when neither came.
bool WaitForStoreLog(testsupport::Process& run, const std::string& collection, const std::string& op = "");

// Starts brimwell against `peers` and database `database` at 127.0.0.1:`port`
// with -tenant-id `tenantID`, and waits until the seed has begun (its first
// "mongo(permissions) - " line). Null, with a test failure that shows the
// run, when it does not begin within 20 s.
std::unique_ptr<testsupport::Process> StartSeeding(const cli_test::PeersProcess& peers, int port,
                                                   const std::string& database, const std::string& tenantID);

// The lines of `err` that the command itself wrote ("[brimwell] ...").
std::vector<std::string> ProgressLines(const std::string& err);

// The last line of `text`, without its newline.
std::string LastLine(const std::string& text);

// The lines of `out` that start with "export ".
std::vector<std::string> ExportLines(const std::string& out);

}  // namespace brimwell::fault_test
