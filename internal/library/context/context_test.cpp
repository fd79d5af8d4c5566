#include "internal/library/context/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brimwell::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
}

TEST(Context, ExpiredDeadlineFailsAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_LE(ctx.Remaining()->count(), 0);
  cancel();
  EXPECT_TRUE(ctx.Err() == ErrCanceled);
}

TEST(Context, ChildInheritsEarlierDeadlineAndCancellation) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithTimeout(parent, 10s);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.Err());
  cancel_parent();
  EXPECT_TRUE(child.Err() == ErrCanceled);
  cancel_child();
}

TEST(Context, DeadlinePassesWithTime) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Err());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  cancel();
}

}  // namespace
}  // namespace brimwell::context
