// Result<T>: either a value or an error, never both.
//
// Misuse is caught in every build type: reading the value of a failed result,
// or making a failed result from the empty error, writes a message naming the
// mistake (and the error, when there is one) to standard error and aborts.
#pragma once

#include <optional>
#include <utility>

#include "internal/library/errors/errors.hpp"

namespace brimwell::errors {

namespace internal {
// Reports a Result misuse and aborts the process.
[[noreturn]] void ResultMisuse(const char* what, const Error& err);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  // A successful result.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failed result; `err` must not be empty.
  Result(Error err) : err_(std::move(err)) {  // NOLINT
    if (!err_) internal::ResultMisuse("Result made from the empty error", err_);
  }

  bool ok() const { return !err_; }
  // The error; the empty value when ok().
  const Error& error() const { return err_; }

  // The value; aborts unless ok().
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    if (err_) internal::ResultMisuse("value of a failed Result", err_);
    return *value_;
  }
  const T& checked() const {
    if (err_) internal::ResultMisuse("value of a failed Result", err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace brimwell::errors
