#include "tests/faults/fault_run.hpp"

#include "tests/support/store.hpp"

namespace brimwell::fault_test {

std::vector<std::string> StoreArgs(const std::string& host, int port, const std::string& database) {
  return {"-mongo-host", host, "-mongo-port", std::to_string(port), "-mongo-db", database};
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
