// The store's clock as this process can know it: one reading of the
// server's "localTime" (its hello reply), carried forward by this process's
// monotonic clock, so that times written into documents and compared
// against them come from one clock whatever this machine's wall clock says.
#pragma once

#include <chrono>

#include "internal/library/context/context.hpp"

namespace brimwell::mongo {

struct ServerClock {
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint readTime;                    // the server's localTime
  context::Clock::time_point readAt;     // this process's monotonic time in the middle of the round trip
  context::Clock::duration uncertainty;  // half the round trip plus the reading's millisecond

  // The server's time at the local monotonic time `t`: its best estimate,
  // the latest it can be, and the earliest it can be.
  TimePoint At(context::Clock::time_point t) const {
    return readTime + std::chrono::duration_cast<TimePoint::duration>(t - readAt);
  }
  TimePoint Latest(context::Clock::time_point t) const {
    return At(t) + std::chrono::duration_cast<TimePoint::duration>(uncertainty);
  }
  TimePoint Earliest(context::Clock::time_point t) const {
    return At(t) - std::chrono::duration_cast<TimePoint::duration>(uncertainty);
  }
};

}  // namespace brimwell::mongo
