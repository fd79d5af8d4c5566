// Store errors as values: what the driver and the server reported, kept as
// an errors::Detail so that callers can classify a failure (duplicate.hpp).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/library/errors/errors.hpp"

namespace brimwell::mongo {

struct ErrorCode {
  int32_t Code = 0;
  std::string Message;
};

// The facts behind a failed store call. Command is the error of the command
// as a whole when a server answered with one; WriteConcern and WriteErrors
// come from the reply of a write. Domain and DriverCode are the driver's own
// classification (network, server selection, ...), also for failures that
// never reached a server.
class StoreError : public errors::Detail {
 public:
  uint32_t Domain = 0;
  uint32_t DriverCode = 0;
  std::optional<ErrorCode> Command;
  std::optional<ErrorCode> WriteConcern;
  std::vector<ErrorCode> WriteErrors;
};

// An error value for a failed driver call: the driver's message on one line
// (the server's lines joined by blanks, controls escaped), with a
// StoreError built from `error` and, when not null, the call's `reply`.
errors::Error FromDriver(const bson_error_t& error, const bson_t* reply);

}  // namespace brimwell::mongo
