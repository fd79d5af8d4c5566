#include "internal/command/console/log.hpp"

namespace brimwell::cmd {

void endWith(int status, std::string_view message, void (*record)(int status, std::string_view message)) {
  // The message and what `record` writes are the run's last lines: a store
  // handle still opening on another thread logs nothing after them.
  logger::KeepOutputForThisThread();
  logf("%s", message);
  if (record != nullptr) record(status, message);
  std::_Exit(status);
}

std::string progressFormat(std::string_view format) {
  std::string full(kProgressPrefix);
  full.append(format).push_back('\n');
  return full;
}

}  // namespace brimwell::cmd
