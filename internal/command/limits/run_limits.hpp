// The time limits of one run, shared by the pieces that plan around them.
#pragma once

#include <chrono>

namespace brimwell::cmd {

// The whole run, registration to the last store write, ends by its deadline:
// -timeout, kRunDeadline unless set, at most kMaxRunDeadline (which bounds
// how far ahead a run's seed lock lease may end, so that one ending later is
// known to be written by hand).
inline constexpr std::chrono::seconds kRunDeadline{60};
inline constexpr std::chrono::hours kMaxRunDeadline{1};

// How long a run that got SIGINT or SIGTERM may still take before the signal
// ends the process (signals.hpp); a run may so last its deadline + kSignalGrace.
inline constexpr std::chrono::milliseconds kSignalGrace{5500};

}  // namespace brimwell::cmd
