// Context: the carrier of a deadline and a cancellation signal.
//
// A Context is a cheap, copyable handle. A derived context (WithTimeout,
// WithDeadline, WithCancel) ends when its own deadline passes, when its cancel
// function is called, or when its parent ends. Contexts are safe to read from
// several threads; cancel functions may be called from any thread, any number
// of times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/library/errors/errors.hpp"

namespace brimwell::context {

using Clock = std::chrono::steady_clock;

// Err() of a context whose deadline has passed; message "context deadline exceeded".
extern const errors::Error ErrDeadlineExceeded;
// Err() of a cancelled context; message "context canceled".
extern const errors::Error ErrCanceled;

class Context {
 public:
  // The root context: no deadline, never cancelled.
  static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it
  // has ended (cancellation wins when both happened).
  errors::Error Err() const;

  // Time left before the deadline: nullopt without a deadline, zero or less
  // once it has passed.
  std::optional<Clock::duration> Remaining() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
};

using CancelFunc = std::function<void()>;

// A child of `parent` that also ends at `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A child of `parent` that also ends `timeout` from now.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child of `parent` that ends only when cancelled (or when the parent ends).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

}  // namespace brimwell::context
