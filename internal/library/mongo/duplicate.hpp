// Duplicate-key classification of store errors.
#pragma once

#include "internal/library/errors/errors.hpp"

namespace brimwell::mongo {

// True when `err` (or an error it wraps) is a store failure that carries code
// 11000, 11001 or 12582, or code 16460 with " E11000 " in its message, in the
// command error, the write-concern error or any per-document write error.
bool IsDuplicateKey(const errors::Error& err);

}  // namespace brimwell::mongo
