#include "tests/faults/fault_run.hpp"

#include "tests/support/store.hpp"

namespace brimwell::fault_test {

std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database) {
  return {"-mongo-host", host, "-mongo-port", std::to_string(port), "-mongo-db", database};
}

bool WaitForStoreLog(testsupport::Process& run, const std::string& collection, const std::string& op) {
  const std::string ok = "mongo(" + collection + ") - " + op;
  const std::string slow = "mongo(" + collection + ") - slowcall - " + op;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (run.WaitForText(testsupport::Process::kOut, ok, milliseconds(50))) return true;
    if (run.err().find(slow) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<testsupport::Process> StartSeeding(const cli_test::PeersProcess& peers, int port,
                                                   const std::string& database, const std::string& tenantID) {
  std::vector<std::string> args = cli_test::PeerArgs(peers);
  auto store = StoreArgs("127.0.0.1", port, database);
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", tenantID});
  auto run = cli_test::StartBrimwell(args);
  if (!run) {
    ADD_FAILURE() << "could not start brimwell";
    return nullptr;
  }
  if (!WaitForStoreLog(*run, "permissions")) {
    ADD_FAILURE() << "the seed did not begin: " << run->Wait(milliseconds(1000)).Describe();
    return nullptr;
  }
  return run;
}

std::vector<std::string> ProgressLines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& l : cli_test::Lines(err)) {
    if (l.rfind("[brimwell] ", 0) == 0) out.push_back(l);
  }
  return out;
}

std::string LastLine(const std::string& text) {
  auto lines = cli_test::Lines(text);
  return lines.empty() ? "" : lines.back();
}

std::vector<std::string> ExportLines(const std::string& out) {
  std::vector<std::string> exports;
  for (const auto& l : cli_test::Lines(out)) {
    if (l.rfind("export ", 0) == 0) exports.push_back(l);
  }
  return exports;
}

}  // namespace brimwell::fault_test
