// Secrets handed over as files, the way containers, orchestrators and service
// managers pass them (a variable NAME_FILE holding the file's path).
#pragma once

#include <string>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The largest secret file read; a larger one is refused rather than read
// into memory whole (a path given by mistake, such as a device).
inline constexpr size_t kMaxSecretFileBytes = 64 * 1024;

// The contents of the file at `path` with one trailing newline removed.
// Fails when the file cannot be opened or read, holds more than
// kMaxSecretFileBytes, or is empty once the newline is removed. Messages name
// the path, never what the file holds.
errors::Result<std::string> readSecretFile(const std::string& path);

}  // namespace brimwell::cmd
