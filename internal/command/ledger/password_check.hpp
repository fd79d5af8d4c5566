// A check of the password an accounts file's accounts were registered with,
// so that a run with another password is refused instead of handing out
// accounts whose password it does not know. The file never holds the
// password: only a salted PBKDF2-HMAC-SHA256 of it, whose cost (10 000
// rounds, about 7 ms) makes guessing it from a copy of the file slow.
#pragma once

#include <string>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// A new check of `password` with a fresh random salt:
// "pbkdf2-sha256$ROUNDS$SALT$HASH", salt and hash in base64.
errors::Result<std::string> makePasswordCheck(const std::string& password);

// True when `check` (made by makePasswordCheck) is of `password`; an error
// when `check` is not in that form.
errors::Result<bool> passwordMatches(const std::string& check, const std::string& password);

}  // namespace brimwell::cmd
