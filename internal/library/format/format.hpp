// printf-style formatting with the verbs the tool's messages use:
//
//   %s  text (an error's message, a duration's text)
//   %d  decimal integer
//   %v  a value in its default form: text as is, integers in decimal, an
//       error's message, a duration as Duration() writes it, true/false
//   %q  text in double quotes, with backslash escapes for quotes, backslashes
//       and control characters (and \x.. for bytes that are not UTF-8)
//   %w  an error's message; Errorf makes the new error wrap that error
//   %f  floating point, with an optional precision: %.1f
//   %%  a percent sign
//
// A verb without a value writes "%!v(MISSING)"; values left over write
// "%!(EXTRA ...)"; a verb that does not fit its value writes "%!d(...)". These
// mirror the common convention so that a wrong call shows in the output
// instead of crashing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::format {

// One formatting argument. Cheap to build; refers to (does not copy) text.
class Arg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError, kDuration };

  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}          // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}        // NOLINT
  Arg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}      // NOLINT
  Arg(bool v) : kind_(Kind::kBool), signed_(v) {}                    // NOLINT
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kSigned), signed_(v) {}                     // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}                 // NOLINT
  Arg(double v) : kind_(Kind::kFloat), float_(v) {}                  // NOLINT
  Arg(const errors::Error& v) : kind_(Kind::kError), error_(&v) {}   // NOLINT
  Arg(std::chrono::nanoseconds v) : kind_(Kind::kDuration), signed_(v.count()) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return signed_; }
  uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  const errors::Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const errors::Error* error_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args);
errors::Error ErrorfArgs(std::string_view format, std::initializer_list<Arg> args);

// The format expanded with the values.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {Arg(args)...});
}

// A new error whose message is the expanded format. When the format has a %w
// verb, the new error wraps that value (the first one, if there are several).
template <typename... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, {Arg(args)...});
}

// Text in double quotes with backslash escapes (the %q verb).
std::string Quote(std::string_view text);

// `text` with the escapes of %q for control characters, bytes that are not
// UTF-8 and invisible format characters, bidirectional-text controls
// included (\r, \x1b, \xff, \u2028, \u202e), but
// without the quotes, and with quotes and backslashes left as they are, so
// that JSON and HTML read as sent.
std::string EscapeControls(std::string_view text);

// The most of a piece of outside text that a message shows.
inline constexpr size_t kPrintableMaxBytes = 512;

// EscapeControls(text) held to one line of a message: when it is longer than
// `maxBytes`, it is cut at a character (never inside an escape) so that at
// most `maxBytes` bytes remain, followed by "… (N bytes)" with the length of
// `text`.
std::string Printable(std::string_view text, size_t maxBytes = kPrintableMaxBytes);

// A duration as hours, minutes and seconds with their unit letters, leading
// zero units left out: 10s, 1m30s, 1h0m0s, 5.5s, -5s; 0s for zero; spans under
// a second in ms, µs or ns (300ms).
std::string Duration(std::chrono::nanoseconds d);

}  // namespace brimwell::format
