// Small files read whole with plain system calls: file streams would set up
// the C++ locale machinery, which the tool uses nowhere else and which costs
// every run hundreds of KiB of resident library pages.
#pragma once

#include <cstddef>
#include <string>

#include "internal/library/errors/result.hpp"

namespace brimwell::file {

// The contents of the regular file at `path`, read until its end or until
// more than `limit` bytes are in (so that a caller can tell a longer file by
// the size). Fails with "cannot read %q: %s" when it cannot be opened or
// read, and at once with "cannot read %q: not a regular file (a FIFO)" (or
// a device, a socket, a folder) for any other kind of file, which could block
// the read or never end.
errors::Result<std::string> readFileUpTo(const std::string& path, size_t limit);

}  // namespace brimwell::file
