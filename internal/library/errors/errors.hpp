// Error values: a cheap, immutable handle to a message with an optional cause.
//
// An Error either is empty (no error: evaluates to false) or refers to one
// shared node. Sentinels are created once with New and recognised by identity:
// two Errors are equal only when they refer to the same node, never because
// their messages match. Wrapping keeps the cause reachable, so Is() sees
// through any number of wraps.
//
// Error and Result (result.hpp) are [[nodiscard]]: a call whose error is
// dropped does not compile in the test build (warnings are errors there). A
// caller that means to ignore one says so with a (void) cast and a reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brimwell::errors {

// Structured facts an error may carry besides its message (a server's error
// codes, say). Subclass it and read it back with As<T>().
class Detail {
 public:
  virtual ~Detail() = default;
};

class [[nodiscard]] Error {
 public:
  // The empty value: no error.
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }

  // The full message; empty for the empty value.
  const std::string& Message() const;

  // The wrapped cause, or the empty value when nothing is wrapped.
  Error Unwrap() const;

  // The detail attached to this very error (not to its causes), or null.
  const Detail* detail() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error Wrap(std::string message, Error cause);
  friend Error WithDetail(std::string message, std::shared_ptr<const Detail> detail);
  friend Error Annotate(Error err, std::shared_ptr<const Detail> detail);
  friend Error WrapWithDetail(std::string message, Error cause, std::shared_ptr<const Detail> detail);
};

// A new, distinct error with the given message.
Error New(std::string message);

// A new error with the full message `message` that wraps `cause`. The message
// is taken as given; callers usually build it so that it ends with the cause's
// message (see format::Errorf, which does this for "%w").
Error Wrap(std::string message, Error cause);

// A new, distinct error that carries `detail`.
Error WithDetail(std::string message, std::shared_ptr<const Detail> detail);

// `err` with `detail` added: a new error with `err`'s message that wraps it.
Error Annotate(Error err, std::shared_ptr<const Detail> detail);
// A new error that wraps `cause` and carries `detail` as well: for an error
// whose facts and whose cause come from different places (a call's detail,
// and the deadline that cut it short).
Error WrapWithDetail(std::string message, Error cause, std::shared_ptr<const Detail> detail);

// True when `err` or any error it wraps is `target`. Is(x, Error{}) is true
// only for the empty x.
bool Is(const Error& err, const Error& target);

// The first detail of type T found on `err` or any error it wraps, or null.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}

}  // namespace brimwell::errors
