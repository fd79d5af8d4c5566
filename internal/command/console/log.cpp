#include "internal/command/console/log.hpp"

#include <atomic>

namespace brimwell::cmd {

namespace {
std::atomic<void (*)(int, std::string_view)> beforeExit{nullptr};
}  // namespace

void setBeforeExit(void (*hook)(int status, std::string_view message)) { beforeExit.store(hook); }

void endWith(int status, std::string_view line) {
  if (auto hook = beforeExit.load()) {
    constexpr std::string_view prefix = kProgressPrefix;
    std::string_view message = line;
    if (message.substr(0, prefix.size()) == prefix) message.remove_prefix(prefix.size());
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    hook(status, message);
  }
  std::_Exit(status);
}

std::string progressFormat(std::string_view format) {
  std::string full(kProgressPrefix);
  full.append(format).push_back('\n');
  return full;
}

}  // namespace brimwell::cmd
