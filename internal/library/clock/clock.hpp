// Wall-clock times as stored records hold them: whole milliseconds since the
// Unix epoch, UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace brimwell::clock {

inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline int64_t NowMillis() { return UnixMillis(std::chrono::system_clock::now()); }

}  // namespace brimwell::clock
