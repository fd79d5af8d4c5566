#include "internal/command/console/wait_notice.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/command/console/log.hpp"

namespace brimwell::cmd {

struct WaitNotice::State {
  std::string what;
  LineFunc line;
  std::mutex mu;
  std::string why;
  bool ended = false;

  // Writes the line unless the wait has ended; under the lock, so that End
  // returns only once a line being written is out.
  void WriteIfWaiting() {
    std::lock_guard<std::mutex> hold(mu);
    if (ended) return;
    line("waiting for " + what + (why.empty() ? "" : ": " + why));
    ended = true;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// The one thread that writes the notices of the process, each when it falls
// due: started with the first notice, it lives as long as the process, so
// that a wait costs no thread of its own (most end long before their
// second).
class NoticeTimer {
 public:
  static NoticeTimer& Shared() {
    static NoticeTimer* timer = new NoticeTimer;  // never destroyed: its thread runs until the process ends
    return *timer;
  }

  void Add(Clock::time_point due, std::weak_ptr<WaitNotice::State> state) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      due_.emplace(due, std::move(state));
    }
    wake_.notify_one();
  }

 private:
  NoticeTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(hold);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        wake_.wait_until(hold, first->first);
        continue;
      }
      std::weak_ptr<WaitNotice::State> state = std::move(first->second);
      due_.erase(first);
      hold.unlock();
      if (auto live = state.lock()) live->WriteIfWaiting();
      hold.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::weak_ptr<WaitNotice::State>> due_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace

WaitNotice::WaitNotice(std::string what, std::string why, LineFunc line, std::chrono::nanoseconds after)
    : state_(std::make_shared<State>()) {
  state_->what = std::move(what);
  state_->why = std::move(why);
  state_->line = line ? std::move(line) : LineFunc([](const std::string& text) { logf("%s", text); });
  NoticeTimer::Shared().Add(Clock::now() + std::chrono::duration_cast<Clock::duration>(after), state_);
}

WaitNotice::~WaitNotice() { End(); }

void WaitNotice::Because(std::string why) {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->why = std::move(why);
}

void WaitNotice::End() {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->ended = true;
}

}  // namespace brimwell::cmd
