#include "internal/library/context/context.hpp"

#include <atomic>

namespace brimwell::context {

const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");
const errors::Error ErrCanceled = errors::New("context canceled");

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> canceled{false};
};

Context Context::Background() { return Context(nullptr); }

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

errors::Error Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return ErrCanceled;
  }
  const auto deadline = Deadline();
  if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
  return {};
}

std::optional<Clock::duration> Context::Remaining() const {
  const auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return *deadline - Clock::now();
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;  // not yet shared with anyone
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  std::weak_ptr<Context::State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->canceled.store(true, std::memory_order_release);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

}  // namespace brimwell::context
