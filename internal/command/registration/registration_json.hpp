// The records of the registration API and their decoders. Decoding is by
// member name: members a record does not list are ignored whatever they
// hold, listed ones that are missing or null keep their zero value, and a
// member of the wrong JSON type (or a number that is not a 64-bit integer
// where one is expected) is an error. Each record is read through one field
// table (internal/library/jsonrecord/json_record.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// Every response of the registration API.
struct envelope {
  int64_t Code = 0;     // "code"; 102000 means success
  std::string Message;  // "message"; empty when it cannot be read (a bad byte, a wrong type)
  bool MessageUnreadable = false;  // "message" is there but could not be read
  std::string Data;     // "data" as compact JSON text, kept for a later decode; empty when absent
};

// The "data" of a successful register response.
struct registerResp {
  std::string ChallengeID;  // "challenge_id"
  int64_t ExpiresIn = 0;    // "expires_in"
  std::string UID;          // "uid"
};

errors::Result<envelope> decodeEnvelope(std::string_view json);
// Fails for empty text: there is nothing to decode.
errors::Result<registerResp> decodeRegisterResp(std::string_view json);

}  // namespace brimwell::cmd
