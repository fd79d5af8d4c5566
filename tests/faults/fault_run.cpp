#include "tests/faults/fault_run.hpp"

#include <functional>

#include "tests/support/store.hpp"

namespace brimwell::fault_test {

std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database) {
  return {"-mongo-host", host, "-mongo-port", std::to_string(port), "-mongo-db", database};
}

namespace {

bool LoggedStoreCall(const testsupport::Process& run, const std::string& collection, const std::string& op) {
  return run.out().find("mongo(" + collection + ") - " + op) != std::string::npos ||
         run.err().find("mongo(" + collection + ") - slowcall - " + op) != std::string::npos;
}

// Admits what `run` sends through `gate` until `shown` holds; false when it
// has not within 20 s or the run has ended.
bool HoldUntil(testsupport::Process& run, testsupport::Relay& gate,
               const std::function<bool(const testsupport::Process&)>& shown) {
  // A store call's line is written before the thread that made the call
  // sends anything more. So when the line is not in the output read after a
  // mark, nothing the run had sent by the mark came after the line.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const uint64_t mark = gate.Mark();
    const bool open = run.Drain(milliseconds(5));
    if (shown(run)) return true;
    if (!open || Clock::now() >= deadline) return false;
    gate.Admit(mark);
  }
}

std::unique_ptr<testsupport::Process> StartHeldUntil(const std::vector<std::string>& args, testsupport::Relay& relay,
                                                     const std::string& what,
                                                     const std::function<bool(const testsupport::Process&)>& shown) {
  relay.Gate();
  auto run = cli_test::StartBrimwell(args);
  if (!run) {
    ADD_FAILURE() << "could not start brimwell";
    return nullptr;
  }
  if (!HoldUntil(*run, relay, shown)) {
    ADD_FAILURE() << "no line for " << what << ": " << run->Wait(milliseconds(1000)).Describe();
    return nullptr;
  }
  return run;
}

}  // namespace

bool WaitForStoreLog(testsupport::Process& run, const std::string& collection, const std::string& op) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool open = run.Drain(milliseconds(50));
    if (LoggedStoreCall(run, collection, op)) return true;
    if (!open || Clock::now() >= deadline) return false;
  }
}

std::unique_ptr<testsupport::Process> StartHeldAtStoreLog(const std::vector<std::string>& args,
                                                          testsupport::Relay& relay, const std::string& collection,
                                                          const std::string& op) {
  return StartHeldUntil(args, relay, collection + " " + op, [&](const testsupport::Process& run) {
    return LoggedStoreCall(run, collection, op);
  });
}

namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

std::unique_ptr<testsupport::Process> StartHeldAtProgressLine(const std::vector<std::string>& args,
                                                              testsupport::Relay& relay, const std::string& line) {
  return StartHeldUntil(args, relay, line, [&](const testsupport::Process& run) {
    // The store handles open while the run registers: every one that began
    // has opened.
    return run.err().find("[brimwell] " + line) != std::string::npos &&
           Occurrences(run.out(), "[DocumentDB] connecting to ") == Occurrences(run.out(), "[DocumentDB] connected\"");
  });
}

std::unique_ptr<testsupport::Process> StartSeeding(const cli_test::PeersProcess& peers, testsupport::Relay& relay,
                                                   const std::string& database, const std::string& tenantID) {
  std::vector<std::string> args = cli_test::PeerArgs(peers);
  auto store = StoreArgs("127.0.0.1", relay.Port(), database);
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", tenantID});
  return StartHeldAtStoreLog(args, relay, "permissions");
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
