// Small helpers shared by the fault tests: the store options of a run, and reading a run's streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::fault_test {

using testsupport::Clock;
using testsupport::milliseconds;
using testsupport::SharedStore;
using testsupport::StoreAddress;

// -mongo-host, -mongo-port and -mongo-db.
std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database);

// Waits until `run` logs a finished store operation on `collection` whose
// name begins with `op` (as StartHeldAtStoreLog reads it, without a gate);
// false when it has not within 20 s or the run has ended.
bool WaitForStoreLog(testsupport::Process& run, const std::string& collection, const std::string& op);

// Gates `relay`, starts brimwell with `args` (whose store is the relay) and
// lets the run talk to its store one step at a time until it logs a
// finished store operation on `collection` whose name begins with `op`
// (empty: any): its line on standard output, or its slow-call line on
// standard error when the store took over 500 ms, as it may on a loaded
// machine. Everything the run sends the store after that line stays held in
// the relay, so that its next request waits for the test (Ungate, or Close:
// the store gone) however fast the run is. Null, with a test failure that
// shows the run, when the line does not come within 20 s.
std::unique_ptr<testsupport::Process> StartHeldAtStoreLog(const std::vector<std::string>& args,
                                                          testsupport::Relay& relay, const std::string& collection,
                                                          const std::string& op = "");

// As StartHeldAtStoreLog, held once the run has written the progress line
// that begins with `line` (after "[brimwell] ") and every store handle it
// began to open has opened: what the run sends the store after that stays
// in the relay.
std::unique_ptr<testsupport::Process> StartHeldAtProgressLine(const std::vector<std::string>& args,
                                                              testsupport::Relay& relay, const std::string& line);

// Starts brimwell against `peers` and database `database` behind `relay`
// with -tenant-id `tenantID`, held once the seed has begun (its first
// "mongo(permissions) - " line, see StartHeldAtStoreLog).
std::unique_ptr<testsupport::Process> StartSeeding(const cli_test::PeersProcess& peers, testsupport::Relay& relay,
                                                   const std::string& database, const std::string& tenantID);

// The lines of `err` that the command itself wrote ("[brimwell] ...").
std::vector<std::string> ProgressLines(const std::string& err);

// The last line of `text`, without its newline.
std::string LastLine(const std::string& text);

// The lines of `out` that start with "export ".
std::vector<std::string> ExportLines(const std::string& out);

}  // namespace brimwell::fault_test
