#include "internal/command/console/progress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a Progress wrote, kept apart by kind.
struct Captured {
  // Waits (10 s at most) until `done` holds for what was written.
  template <typename F>
  void WaitFor(F done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard<std::mutex> hold(mu);
        if (done()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> statuses;

  Progress::Output Output() {
    return {[this](std::string_view t) {
              std::lock_guard<std::mutex> hold(mu);
              lines.emplace_back(t);
            },
            [this](std::string_view t) {
              std::lock_guard<std::mutex> hold(mu);
              statuses.emplace_back(t);
            }};
  }
};

TEST(ProgressTest, TextCountsEachStage) {
  Captured out;
  Progress p(100, Progress::Mode::kPlain, out.Output(), 1h, 1h);
  for (int i = 0; i < 37; ++i) p.Registered();
  for (int i = 0; i < 30; ++i) p.MailSeen();
  for (int i = 0; i < 30; ++i) p.Confirmed();
  EXPECT_EQ(p.Text(), "registered 37/100 \xc2\xb7 confirmed 30/100 \xc2\xb7 waiting for mail 7");
  p.Failed(true);
  p.Failed(false);
  EXPECT_EQ(p.Text(), "registered 37/100 \xc2\xb7 confirmed 30/100 \xc2\xb7 waiting for mail 6 \xc2\xb7 failed 2");
}

// Without a terminal: plain lines only, one per period (whether anything
// changed or not) and one at each phase end; never a status line.
TEST(ProgressTest, PlainModeWritesLinesPeriodicallyAndAtPhaseEnds) {
  Captured out;
  {
    Progress p(2, Progress::Mode::kPlain, out.Output(), 1ms, 20ms);
    p.Registered();
    out.WaitFor([&] { return out.lines.size() >= 2; });  // two periods
    p.PhaseEnded();
  }
  std::lock_guard<std::mutex> hold(out.mu);
  EXPECT_TRUE(out.statuses.empty());
  ASSERT_GE(out.lines.size(), 3u);  // two periods and the phase end
  EXPECT_EQ(out.lines.back(), "registered 1/2 \xc2\xb7 confirmed 0/2 \xc2\xb7 waiting for mail 1");
  for (const std::string& line : out.lines) {
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
}

// On a terminal: the status line is redrawn only after a change, at most once
// per period, erased at a phase end and at the stop.
TEST(ProgressTest, LiveModeRedrawsOnlyChangesAtMostOncePerPeriod) {
  Captured out;
  const auto started = std::chrono::steady_clock::now();
  {
    Progress p(1000, Progress::Mode::kLive, out.Output(), 50ms, 1h);
    for (int i = 0; i < 1000; ++i) {
      p.Registered();
      if (i % 100 == 0) std::this_thread::sleep_for(20ms);
    }
    out.WaitFor([&] { return !out.statuses.empty() && out.statuses.back().find("1000/1000") != std::string::npos; });
    const size_t drawn = [&] {
      std::lock_guard<std::mutex> hold(out.mu);
      return out.statuses.size();
    }();
    std::this_thread::sleep_for(150ms);  // nothing changes: no redraw
    std::lock_guard<std::mutex> hold(out.mu);
    EXPECT_EQ(out.statuses.size(), drawn);
    ASSERT_FALSE(out.statuses.empty());
    EXPECT_THAT(out.statuses.back(), HasSubstr("registered 1000/1000"));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::lock_guard<std::mutex> hold(out.mu);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(out.statuses.back(), "");  // erased at the end
  // One draw per period at most, and the final erase.
  EXPECT_LE(out.statuses.size(), static_cast<size_t>(elapsed / 50ms) + 2);
}

}  // namespace
}  // namespace brimwell::cmd
