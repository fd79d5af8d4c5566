// One progress line for a wait on a peer that lasts, as the seed lock says
// once who holds it: a run that waits says so, and on what, but only once,
// and not at all when the answer comes soon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brimwell::cmd {

// How long a wait goes on before its notice is written.
inline constexpr std::chrono::seconds kWaitNoticeAfter{1};

class WaitNotice {
 public:
  using LineFunc = std::function<void(const std::string&)>;

  // Starts the wait for `what` ("the mailbox at http://…"). When it has
  // lasted `after` and has not ended, writes "waiting for <what>: <why>"
  // once through `line` (logf when empty), `why` being the reason given
  // last ("no answer yet"); without a reason, "waiting for <what>".
  explicit WaitNotice(std::string what, std::string why = {}, LineFunc line = {},
                      std::chrono::nanoseconds after = kWaitNoticeAfter);
  // End().
  ~WaitNotice();

  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  // Replaces the reason (what the last attempt met); safe from any thread.
  void Because(std::string why);

  // Ends the wait: nothing is written from now on. Idempotent.
  void End();

 private:
  void Wait(std::chrono::nanoseconds after);

  const std::string what_;
  const LineFunc line_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::string why_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace brimwell::cmd
