// The structured logger: one JSON object per line, keys in the order
// "@timestamp", "caller", "content", "duration" (only when given), "level".
//
//   {"@timestamp":"2026-12-20T06:01:02.345+01:00","caller":"mongo/doc-db.cpp:88",
//    "content":"...","duration":"1.5ms","level":"info"}
//
// "@timestamp" is local time with milliseconds and the zone offset ("Z" for
// UTC); "caller" is the last directory and file name of the logging statement
// with its line. Levels info and stat go to standard output, error and slow to
// standard error. Nothing is filtered or shortened. Every line is written with
// one write(2) under a process-wide lock, so lines are never interleaved and
// none is left in a buffer when the process ends.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/library/logger/caller.hpp"

namespace brimwell::logger {

enum class Level { kInfo, kError, kSlow, kStat };

using Millis = std::chrono::duration<double, std::milli>;

// The text of a level: "info", "error", "slow", "stat".
std::string_view LevelName(Level level);

// One complete line, newline included. `now` and `utc_offset_seconds` are
// parameters so that the format can be tested; Write passes the local time.
std::string FormatLine(Level level, std::string_view content, std::optional<Millis> duration,
                       Caller where, std::chrono::system_clock::time_point now,
                       long utc_offset_seconds);

// Formats a line for the current local time and writes it to the level's stream.
void Write(Level level, std::string_view content, std::optional<Millis> duration,
           Caller where);

inline void Info(std::string_view content, Caller where = Caller::Here()) {
  Write(Level::kInfo, content, std::nullopt, where);
}
inline void Error(std::string_view content, Caller where = Caller::Here()) {
  Write(Level::kError, content, std::nullopt, where);
}
inline void Slow(std::string_view content, Caller where = Caller::Here()) {
  Write(Level::kSlow, content, std::nullopt, where);
}
inline void Stat(std::string_view content, Caller where = Caller::Here()) {
  Write(Level::kStat, content, std::nullopt, where);
}

// Writes `bytes` whole to `fd` (1 or 2) under the same lock as the log lines,
// retrying short writes and EINTR; errors are ignored. Every line the tool
// writes goes through here.
void WriteLocked(int fd, std::string_view bytes);

}  // namespace brimwell::logger
