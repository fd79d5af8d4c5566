// The time stamp the seed writes: milliseconds since the Unix epoch, UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace brimwell::permission::seed {

inline int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace brimwell::permission::seed
