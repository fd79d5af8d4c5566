// The writes of one run's claims, and their end: writes go out while the
// gate is open; closing it waits for those under way, so that what the
// run's end writes comes after every other write of the run, and nothing of
// the run is written after it. The end may come from another thread than
// the writes (a signal's, while the run goes on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brimwell::cmd {

class WriteGate {
 public:
  // Leave to write: held for as long as the write is under way. An empty
  // pass (false) lets nothing be written.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { reset(); }

    explicit operator bool() const { return gate_ != nullptr; }
    // Ends the write now.
    void reset();

   private:
    friend class WriteGate;
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    WriteGate* gate_ = nullptr;
  };

  // A pass for one write; an empty one once the gate is closed.
  Pass Enter();

  // Closes the gate and waits until the writes under way have ended, or
  // until `deadline`. The first call gets the pass for the end's own
  // writes, which later calls wait for in turn; they get an empty pass.
  Pass Close(std::chrono::steady_clock::time_point deadline);

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int underWay_ = 0;
};

}  // namespace brimwell::cmd
