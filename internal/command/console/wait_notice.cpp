#include "internal/command/console/wait_notice.hpp"

#include "internal/command/console/log.hpp"

namespace brimwell::cmd {

WaitNotice::WaitNotice(std::string what, std::string why, LineFunc line, std::chrono::nanoseconds after)
    : what_(std::move(what)),
      line_(line ? std::move(line) : LineFunc([](const std::string& text) { logf("%s", text); })),
      why_(std::move(why)),
      thread_([this, after] { Wait(after); }) {}

WaitNotice::~WaitNotice() { End(); }

void WaitNotice::Because(std::string why) {
  std::lock_guard<std::mutex> hold(mu_);
  why_ = std::move(why);
}

void WaitNotice::End() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WaitNotice::Wait(std::chrono::nanoseconds after) {
  std::string text;
  {
    std::unique_lock<std::mutex> hold(mu_);
    if (ended_cv_.wait_for(hold, after, [this] { return ended_; })) return;
    text = "waiting for " + what_ + (why_.empty() ? "" : ": " + why_);
  }
  // Outside the lock: Because never waits on the stream. End does, for this
  // one line, so that the line comes before whatever follows the wait.
  line_(text);
}

}  // namespace brimwell::cmd
