// The two pieces every writer of a file descriptor needs: the whole write,
// and the text of the error it ended on.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::file {

// Writes all of `bytes` to `fd`, going on after a short write or an
// interruption (EINTR). 0 once everything is written, else the errno of the
// write that failed; a write that takes nothing counts as ENOSPC, so that a
// full device cannot keep the loop going.
int writeAll(int fd, std::string_view bytes);

// The system's text for the errno `err` ("No space left on device").
std::string errnoText(int err);

}  // namespace brimwell::file
