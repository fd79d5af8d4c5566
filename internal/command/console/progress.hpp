// How far a run of several accounts has come, shown on standard error.
//
// On a terminal one live status line ("registered 37/100 · confirmed 30/100 ·
// waiting for mail 7") is redrawn in place, at most once per redraw period;
// elsewhere (a CI log, a file, TERM=dumb) the same text goes out as a plain
// progress line once per plain period and at each phase change, without any
// control sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brimwell::cmd {

class Progress {
 public:
  enum class Mode { kLive, kPlain };

  // Where the text goes: `line` writes one plain progress line, `status`
  // replaces the live status line (empty erases it).
  struct Output {
    std::function<void(std::string_view)> line;
    std::function<void(std::string_view)> status;
  };

  // kLive when standard error is a terminal and TERM is set to something
  // other than "dumb"; kPlain otherwise.
  static Mode ModeOfStandardError();
  // Progress lines through logf, the status line through the logger's.
  static Output StandardError();

  static constexpr std::chrono::milliseconds kRedrawPeriod{200};
  static constexpr std::chrono::seconds kPlainPeriod{5};

  // Starts showing the progress of `total` accounts; the periods are
  // parameters so that tests can shorten them.
  Progress(int64_t total, Mode mode, Output out, std::chrono::nanoseconds redrawPeriod = kRedrawPeriod,
           std::chrono::nanoseconds plainPeriod = kPlainPeriod);
  // Stop().
  ~Progress();

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One account's registration went through; it now waits for its mail.
  void Registered();
  // One account's code was found: it no longer waits for mail.
  void MailSeen();
  // One account is confirmed.
  void Confirmed();
  // One account failed; `waitedForMail` when it was waiting for its mail.
  void Failed(bool waitedForMail);

  // A phase of the run ended: the state is written as a plain line in
  // either mode (the live line erased first).
  void PhaseEnded();

  // Ends the periodic output and erases the live line. Idempotent.
  void Stop();

  // The text of the current state.
  std::string Text() const;

 private:
  void Loop();

  const int64_t total_;
  const Mode mode_;
  const Output out_;
  const std::chrono::nanoseconds period_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  int64_t registered_ = 0, confirmed_ = 0, waiting_ = 0, failed_ = 0;
  bool dirty_ = false;
  bool stopping_ = false;
  bool live_shown_ = false;
  std::thread thread_;
};

}  // namespace brimwell::cmd
