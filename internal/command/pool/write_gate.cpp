#include "internal/command/pool/write_gate.hpp"

#include <utility>

namespace brimwell::cmd {

WriteGate::Pass& WriteGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void WriteGate::Pass::reset() {
  if (WriteGate* gate = std::exchange(gate_, nullptr)) gate->leave();
}

WriteGate::Pass WriteGate::Enter() {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return Pass();
  ++underWay_;
  return Pass(this);
}

WriteGate::Pass WriteGate::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mu_);
  const bool first = !std::exchange(closed_, true);
  idle_.wait_until(hold, deadline, [this] { return underWay_ == 0; });
  if (!first) return Pass();
  // A write still under way at the deadline is left to itself: the end's
  // own writes are bound by the same deadline, and go out while they can.
  ++underWay_;
  return Pass(this);
}

void WriteGate::leave() {
  std::lock_guard<std::mutex> hold(mu_);
  --underWay_;
  idle_.notify_all();
}

}  // namespace brimwell::cmd
