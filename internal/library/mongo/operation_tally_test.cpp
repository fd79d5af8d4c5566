// Operations sent side by side are one round trip; one after the other, one each.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/library/mongo/operation_tally.hpp"

namespace brimwell::mongo {
namespace {

using namespace std::chrono_literals;

TEST(OperationTally, OverlappingOperationsShareARoundTrip) {
  // Far from anything else this process counts, so only the deltas matter.
  const auto t = context::Clock::now() + 1000h;
  const OperationTally before = Tally();
  CountOperation(t, t + 10ms);              // alone
  CountOperation(t + 20ms, t + 40ms);       // these three overlap: one round trip
  CountOperation(t + 25ms, t + 30ms);
  CountOperation(t + 35ms, t + 50ms);
  CountOperation(t + 50ms + 1ns, t + 60ms);  // starts after the last one ended
  CountOperation(t + 70ms, t + 65ms);        // an end before its start counts as an instant
  const OperationTally after = Tally();
  EXPECT_EQ(after.operations - before.operations, 6);
  EXPECT_EQ(after.roundTrips - before.roundTrips, 4);
}

}  // namespace
}  // namespace brimwell::mongo
