// Forced into every file of the fuzz build (see the top-level CMakeLists).
//
// Debian's clang 14 lacks __builtin_source_location, so the <source_location>
// of libstdc++ 12 declares nothing there and the logger does not compile.
// This supplies the same interface from the older builtins that clang 14
// has; with a compiler whose library already offers it, it does nothing.
#pragma once

#if defined(__cplusplus) && defined(__clang__) && __clang_major__ < 15
#include <version>
#ifndef __cpp_lib_source_location
#include <cstdint>

namespace std {

struct source_location {
  // constexpr, not consteval: clang 14 refuses a consteval call in a default argument.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
#endif
