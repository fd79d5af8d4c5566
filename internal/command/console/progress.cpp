/*
 * Counts accounts through their stages and shows the counts from a background thread. The counting
 * calls only change numbers and set dirty_ under mu_; Loop wakes once per period and hands the
 * text to out_. PhaseEnded and Stop write from the caller's thread, also under mu_, so output
 * calls never overlap. The output functions therefore must not call back into the same Progress.
 */
#include "internal/command/console/progress.hpp"

#include <unistd.h>

#include <cstdlib>

#include "internal/command/console/log.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"

namespace brimwell::cmd {

Progress::Mode Progress::ModeOfStandardError() {
  const char* term = std::getenv("TERM");
  const bool capable = term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
  return capable && isatty(STDERR_FILENO) == 1 ? Mode::kLive : Mode::kPlain;
}

Progress::Output Progress::StandardError() {
  return {[](std::string_view text) { logf("%s", text); },
          [](std::string_view text) {
            if (text.empty()) return logger::SetStatusLine({});
            std::string line = progressFormat("");  // the prefix and a newline
            line.pop_back();
            logger::SetStatusLine(line.append(text));
          }};
}

Progress::Progress(int64_t total, Mode mode, Output out, std::chrono::nanoseconds redrawPeriod,
                   std::chrono::nanoseconds plainPeriod)
    : total_(total), mode_(mode), out_(std::move(out)), period_(mode == Mode::kLive ? redrawPeriod : plainPeriod) {
  thread_ = std::thread([this] { Loop(); });
}

Progress::~Progress() { Stop(); }

std::string Progress::Text() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::string text = format::Sprintf("registered %d/%d \xc2\xb7 confirmed %d/%d \xc2\xb7 waiting for mail %d", registered_,
                                     total_, confirmed_, total_, waiting_);
  if (failed_ > 0) text += format::Sprintf(" \xc2\xb7 failed %d", failed_);
  return text;
}

void Progress::Registered() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++registered_;
    ++waiting_;
    dirty_ = true;
  }
}

void Progress::MailSeen() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    --waiting_;
    dirty_ = true;
  }
}

void Progress::Confirmed() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++confirmed_;
    dirty_ = true;
  }
}

void Progress::Failed(bool waitedForMail) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++failed_;
    // An account that fails after MailSeen has already left waiting_, so lowering it again would
    // count it twice. With waiting_ at 7, Failed(true) gives 6 and Failed(false) leaves 7.
    if (waitedForMail) --waiting_;
    dirty_ = true;
  }
}

void Progress::PhaseEnded() {
  const std::string text = Text();
  std::lock_guard<std::mutex> hold(mu_);
  if (live_shown_) out_.status({});
  live_shown_ = false;
  out_.line(text);
  dirty_ = false;
}

void Progress::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return stopping_; });
    if (stopping_) break;
    // A plain line comes every period, changed or not: in a log it shows
    // that the run is alive. The live line is drawn only when it changed.
    if (mode_ == Mode::kLive && !dirty_) continue;
    // Cleared before the counts are read, so a change that arrives while Text runs sets it again
    // and is drawn next period.
    dirty_ = false;
    // Text locks mu_ itself, and one thread cannot lock a std::mutex twice.
    lock.unlock();
    const std::string text = Text();
    lock.lock();
    if (stopping_) break;
    if (mode_ == Mode::kLive) {
      out_.status(text);
      live_shown_ = true;
    } else {
      out_.line(text);
    }
  }
}

void Progress::Stop() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // mu_ must be free here: Loop has to lock it again to see stopping_ and return, so joining under
  // the lock would hang.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> hold(mu_);
  if (live_shown_) out_.status({});
  live_shown_ = false;
}

}  // namespace brimwell::cmd
