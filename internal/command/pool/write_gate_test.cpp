// The gate of a run's writes: its end waits for the writes under way, and
// lets none through after it.
#include "internal/command/pool/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WriteGateTest, TheEndWaitsForTheWritesUnderWayAndLetsNoneThroughAfterIt) {
  WriteGate gate;
  WriteGate::Pass writing = gate.Enter();
  ASSERT_TRUE(writing);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
    writing.reset();
  });
  WriteGate::Pass end = gate.Close(Clock::now() + 60s);
  EXPECT_TRUE(done) << "the end came before the write under way had ended";
  writer.join();
  ASSERT_TRUE(end) << "the first end writes";
  EXPECT_FALSE(gate.Enter()) << "a write after the end";

  // A second end waits for the first one's writes, and writes nothing itself.
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    std::this_thread::sleep_for(50ms);
    ended = true;
    end.reset();
  });
  EXPECT_FALSE(gate.Close(Clock::now() + 60s));
  EXPECT_TRUE(ended) << "the second end came before the first one's writes had ended";
  ending.join();
}

TEST(WriteGateTest, AWriteThatDoesNotEndHoldsTheEndUpOnlyUntilItsDeadline) {
  WriteGate gate;
  WriteGate::Pass stuck = gate.Enter();
  const auto start = Clock::now();
  WriteGate::Pass end = gate.Close(start + 100ms);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_TRUE(end);
}

}  // namespace
}  // namespace brimwell::cmd
