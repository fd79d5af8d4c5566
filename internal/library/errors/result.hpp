// Result<T>: either a value or an error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "internal/library/errors/errors.hpp"

namespace brimwell::errors {

template <typename T>
class Result {
 public:
  // A successful result.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failed result; `err` must not be empty.
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  // The value; only meaningful when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace brimwell::errors
