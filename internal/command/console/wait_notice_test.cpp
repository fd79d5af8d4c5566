/*
 * Checks that a WaitNotice stays silent when the wait ends early and writes exactly one line when
 * it lasts, with or without a reason.
 */
#include "internal/command/console/wait_notice.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> written;
  WaitNotice::LineFunc Func() {
    // Runs on the notice's own thread while the test polls Count, hence the mutex.
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(mu);
      written.push_back(line);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu);
    return written.size();
  }
};

TEST(WaitNoticeTest, AWaitThatEndsSoonSaysNothing) {
  Lines lines;
  { WaitNotice notice("the mailbox at http://m", "no answer yet", lines.Func(), 1h); }
  EXPECT_EQ(lines.Count(), 0u);
}

TEST(WaitNoticeTest, AWaitThatLastsSaysSoOnce) {
  const struct {
    const char* why;
    const char* want;
  } cases[] = {
      {"no answer yet", "waiting for the mailbox at http://m: no answer yet"},
      {"", "waiting for the mailbox at http://m"},
  };
  for (const auto& c : cases) {
    Lines lines;
    // Declared after `lines`, so it is destroyed first and its thread never writes to a dead
    // object.
    WaitNotice notice("the mailbox at http://m", c.why, lines.Func(), 1ms);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (lines.Count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    notice.Because("HTTP 503: busy");  // after the line: changes nothing written
    notice.End();
    notice.End();
    ASSERT_EQ(lines.Count(), 1u) << c.want;
    // Read without the mutex: End has joined the writing thread.
    EXPECT_EQ(lines.written[0], c.want);
  }
}

}  // namespace
}  // namespace brimwell::cmd
