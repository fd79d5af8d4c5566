// The structured logger: one JSON object per line, keys in the order
// "@timestamp", "caller", "content", "duration" (only when given), "level".
//
//   {"@timestamp":"2026-12-20T06:01:02.345+01:00","caller":"mongo/doc-db.cpp:88",
//    "content":"...","duration":"1.5ms","level":"info"}
//
// "@timestamp" is local time with milliseconds and the zone offset ("Z" for
// UTC); "caller" is the last directory and file name of the logging statement
// with its line. Each line goes to the process's sink, by default the standard
// streams: levels info and stat to standard output, error and slow to standard
// error. Nothing is filtered or shortened. The default sink writes every line
// with one write(2) under a process-wide lock, so lines are never interleaved
// and none is left in a buffer when the process ends.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/library/logger/caller.hpp"

namespace brimwell::logger {

enum class Level { kInfo, kError, kSlow, kStat };

using Millis = std::chrono::duration<double, std::milli>;

// The text of a level: "info", "error", "slow", "stat".
std::string_view LevelName(Level level);

// A time as "@timestamp" writes it, e.g. "2026-12-20T06:01:02.345+01:00",
// with "Z" for an offset of 0.
std::string Timestamp(std::chrono::system_clock::time_point t, long utc_offset_seconds);

// One complete line, newline included. `now` and `utc_offset_seconds` are
// parameters so that the format can be tested; Write passes the local time.
std::string FormatLine(Level level, std::string_view content, std::optional<Millis> duration,
                       Caller where, std::chrono::system_clock::time_point now,
                       long utc_offset_seconds);

// Receives each finished line, newline included, with its level. It is called
// from whichever thread logs, so it must be safe to call from several at once.
using Sink = std::function<void(Level level, std::string_view line)>;

// The default sink: info and stat to standard output, error and slow to
// standard error, each line with WriteLocked.
void WriteToStandardStreams(Level level, std::string_view line);

// Makes `sink` receive every line Write produces from now on, in place of the
// one set before, which it returns; a null sink selects the default.
Sink SetSink(Sink sink);

// Formats a line for the current local time and hands it to the sink.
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
// writes goes through here or through TryWriteLocked.
void WriteLocked(int fd, std::string_view bytes);

// WriteLocked that tells how it went: 0 when all of `bytes` went out, else
// the errno of the write that failed (what came before it went out).
[[nodiscard]] int TryWriteLocked(int fd, std::string_view bytes);

// From now on only the calling thread writes: what other threads write
// through WriteLocked or TryWriteLocked is dropped (and counts as written).
// For a process that has begun to end, whose last lines must be its own
// whatever its other threads still log.
void KeepOutputForThisThread();

// Passes everything written to standard error from now on (lines of
// WriteLocked and TryWriteLocked, log lines, the status line) through
// `filter` first, in place of the one set before: a last mask of secrets
// over whatever the lines quote. Standard output is never filtered: it
// carries the run's result. An empty function writes text as given.
using Filter = std::function<std::string(std::string_view)>;
void SetStandardErrorFilter(Filter filter);

// Shows `line` (one line of text, no newline) as the status line at the foot
// of standard error, in place of the one shown before; an empty `line`
// erases it. While one is shown, WriteLocked erases it before each write and
// draws it again after, so that other lines never run into it. It is drawn
// with a carriage return and the erase-line control sequence: use it only
// when standard error is a terminal that understands them.
void SetStatusLine(std::string_view line);

}  // namespace brimwell::logger
