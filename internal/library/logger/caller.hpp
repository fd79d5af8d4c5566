// Where a logging statement stands in the source: its file and line.
//
// Taken at the call site through a default argument, `Caller where =
// Caller::Here()`, so a function that logs on behalf of its caller can pass
// its own `where` on. Built on the compiler builtins that GCC and clang both
// provide: clang 14 cannot compile libstdc++ 12's std::source_location.
#pragma once

#include <cstdint>

namespace brimwell::logger {

struct Caller {
  const char* file = "";
  uint32_t line = 0;

  static constexpr Caller Here(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) noexcept {
    return Caller{file, line};
  }
};

}  // namespace brimwell::logger
