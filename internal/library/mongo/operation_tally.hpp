// What the process has asked of the store so far: its data operations (one
// for each log line of the collection model) and the round trips they took,
// operations in flight at the same time counting as one.
#pragma once

#include <cstdint>

#include "internal/library/context/context.hpp"

namespace brimwell::mongo {

struct OperationTally {
  int64_t operations = 0;  // data operations sent, failed ones included
  int64_t roundTrips = 0;  // spans of time in which at least one was in flight
};

// Counts one operation that was sent at `start` and finished at `end`.
// Safe from any thread.
void CountOperation(context::Clock::time_point start, context::Clock::time_point end);

// The operations counted so far; the round trips are the operations' spans
// merged where they overlap, so that requests sent side by side count once.
OperationTally Tally();

}  // namespace brimwell::mongo
