#include "internal/library/logger/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "internal/library/file/write_all.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::logger {
namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// The one thread whose writes still go out once the process has begun to
// end; the default id while none is. Guarded by OutputLock.
std::thread::id& LastWriter() {
  static std::thread::id writer;
  return writer;
}

// The status line shown at the foot of standard error; guarded by OutputLock.
std::string& StatusLine() {
  static std::string* line = new std::string;  // lives as long as the process
  return *line;
}

// What text bound for standard error passes through; empty for none.
// Guarded by OutputLock.
Filter& StandardErrorFilter() {
  static Filter* filter = new Filter;  // lives as long as the process
  return *filter;
}

// `bytes` as they go to `fd`: through the filter for standard error.
// Called with OutputLock held.
std::string_view Filtered(int fd, std::string_view bytes, std::string& storage) {
  const Filter& filter = StandardErrorFilter();
  if (fd != STDERR_FILENO || !filter) return bytes;
  storage = filter(bytes);
  return storage;
}

// Moves the cursor to the start of the line and erases it.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// The sink Write hands lines to; null for the default. Guarded by its own
// lock, since a sink may well take OutputLock itself.
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;
};

SinkSlot& CurrentSink() {
  static SinkSlot* slot = new SinkSlot();  // never destroyed: threads may log while the process ends
  return *slot;
}

// "dir/file.cpp:LINE" from a full path.
std::string CallerText(Caller where) {
  std::string_view path = where.file;
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t before = path.rfind('/', last - 1);
    path.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  return std::string(path) + ":" + std::to_string(where.line);
}


// A JSON string literal. "$" and "`" are written as \u escapes: the JSON value
// is the same, and a shell that is handed a log line (eval "$(brimwell)") finds
// no command substitution in it, whatever outside values the content holds.
std::string JsonText(std::string_view s) {
  std::string json = text::LenientDump(nlohmann::json(std::string(s)));
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '$') {
      out.append("\\u0024");
    } else if (c == '`') {
      out.append("\\u0060");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Timestamp(std::chrono::system_clock::time_point now, long utc_offset_seconds) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  auto millis = since_epoch % 1000;
  time_t secs = static_cast<time_t>(since_epoch / 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  secs += utc_offset_seconds;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string out(buf, static_cast<size_t>(n));
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    long off = utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out.append(buf);
  }
  return out;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "info";
    case Level::kError: return "error";
    case Level::kSlow: return "slow";
    case Level::kStat: return "stat";
  }
  return "info";
}

std::string FormatLine(Level level, std::string_view content, std::optional<Millis> duration,
                       Caller where, std::chrono::system_clock::time_point now,
                       long utc_offset_seconds) {
  std::string line;
  line.reserve(content.size() + 128);
  line.append("{\"@timestamp\":\"").append(Timestamp(now, utc_offset_seconds));
  line.append("\",\"caller\":").append(JsonText(CallerText(where)));
  line.append(",\"content\":").append(JsonText(content));
  if (duration) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fms", duration->count());
    line.append(",\"duration\":\"").append(buf).append("\"");
  }
  line.append(",\"level\":\"").append(LevelName(level)).append("\"}\n");
  return line;
}

void Write(Level level, std::string_view content, std::optional<Millis> duration, Caller where) {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const std::string line = FormatLine(level, content, duration, where, now, local.tm_gmtoff);
  std::shared_ptr<const Sink> sink;
  {
    SinkSlot& slot = CurrentSink();
    std::lock_guard<std::mutex> hold(slot.mu);
    sink = slot.sink;
  }
  if (sink) {
    (*sink)(level, line);
  } else {
    WriteToStandardStreams(level, line);
  }
}

void WriteToStandardStreams(Level level, std::string_view line) {
  const int fd = (level == Level::kInfo || level == Level::kStat) ? STDOUT_FILENO : STDERR_FILENO;
  WriteLocked(fd, line);
}

Sink SetSink(Sink sink) {
  std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  SinkSlot& slot = CurrentSink();
  std::lock_guard<std::mutex> hold(slot.mu);
  std::shared_ptr<const Sink> previous = std::exchange(slot.sink, std::move(next));
  return previous ? *previous : Sink{};
}

void WriteLocked(int fd, std::string_view bytes) { (void)TryWriteLocked(fd, bytes); }

int TryWriteLocked(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(OutputLock());
  const std::thread::id last = LastWriter();
  if (last != std::thread::id() && last != std::this_thread::get_id()) return 0;
  std::string storage;
  bytes = Filtered(fd, bytes, storage);
  const std::string& status = StatusLine();
  if (status.empty()) return file::writeAll(fd, bytes);
  (void)file::writeAll(STDERR_FILENO, kEraseLine);
  const int failed = file::writeAll(fd, bytes);
  (void)file::writeAll(STDERR_FILENO, status);
  return failed;
}

void KeepOutputForThisThread() {
  std::lock_guard<std::mutex> hold(OutputLock());
  LastWriter() = std::this_thread::get_id();
}

void SetStandardErrorFilter(Filter filter) {
  std::lock_guard<std::mutex> hold(OutputLock());
  StandardErrorFilter() = std::move(filter);
}

void SetStatusLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(OutputLock());
  std::string& status = StatusLine();
  if (status.empty() && line.empty()) return;
  std::string storage;
  line = Filtered(STDERR_FILENO, line, storage);
  std::string redraw(kEraseLine);
  redraw.append(line);
  (void)file::writeAll(STDERR_FILENO, redraw);
  status.assign(line);
}

}  // namespace brimwell::logger
