// The time limits of one run, shared by the pieces that plan around them.
#pragma once

#include <chrono>

namespace brimwell::cmd {

// The whole run, registration to the last store write, ends by this deadline.
inline constexpr std::chrono::seconds kRunDeadline{60};

// How long a run that got SIGINT or SIGTERM may still take before the signal
// ends the process (signals.hpp); a run may so last kRunDeadline + kSignalGrace.
inline constexpr std::chrono::milliseconds kSignalGrace{5500};

}  // namespace brimwell::cmd
