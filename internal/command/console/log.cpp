/*
 * Builds the format of a progress line from prefix, caller's format and newline, expanding
 * nothing.
 */
#include "internal/command/console/log.hpp"

namespace brimwell::cmd {

namespace {
constexpr char kProgressPrefix[] = "[brimwell] ";
}  // namespace

std::string progressFormat(std::string_view format) {
  std::string full(kProgressPrefix);
  full.append(format).push_back('\n');
  return full;
}

}  // namespace brimwell::cmd
