// The two routines through which the command writes progress lines and ends
// a failed run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {

// What every progress line begins with.
inline constexpr char kProgressPrefix[] = "[brimwell] ";

// "[brimwell] " + format + "\n"; the prefix and the newline are part of the
// format, never taken from the values.
std::string progressFormat(std::string_view format);

// Writes one progress line to standard error: the prefix, `format` expanded
// with `a` (printf manner, see format::Sprintf), a newline. Write failures
// are ignored.
template <typename... A>
void logf(std::string_view format, const A&... a) {
  logger::WriteLocked(STDERR_FILENO, format::Sprintf(progressFormat(format), a...));
}

// Writes what logf writes for the line `message`, calls `record` (may be
// null) with `status` and `message` to record how the run ended (it must
// return within a second or two), then ends the process with `status` at
// once: nothing else is released or flushed.
[[noreturn]] void endWith(int status, std::string_view message, void (*record)(int status, std::string_view message));

// Writes what logf writes, then ends the process with `status` at once:
// nothing is released or flushed beyond that line.
template <typename... A>
[[noreturn]] void exitWith(int status, std::string_view format, const A&... a) {
  logger::WriteLocked(STDERR_FILENO, format::Sprintf(progressFormat(format), a...));
  std::_Exit(status);
}

// exitWith status 1.
template <typename... A>
[[noreturn]] void exitf(std::string_view format, const A&... a) {
  exitWith(1, format, a...);
}

}  // namespace brimwell::cmd
