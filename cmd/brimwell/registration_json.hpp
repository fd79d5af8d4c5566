// The records of the registration API and of the mailbox search, and their
// decoders. Decoding is by member name: members a record does not list are
// ignored whatever they hold, listed ones that are missing or null keep their
// zero value, and a member of the wrong JSON type (or a number that is not a
// 64-bit integer where one is expected) is an error. The members that tell
// how a mail is encoded (headers and parts) are the exception: they only
// help to find the code, so when they cannot be read they are left empty
// and the rest is decoded as without them.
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
  std::string Message;  // "message"
  std::string Data;     // "data" as compact JSON text, kept for a later decode; empty when absent
};

// The "data" of a successful register response.
struct registerResp {
  std::string ChallengeID;  // "challenge_id"
  int64_t ExpiresIn = 0;    // "expires_in"
  std::string UID;          // "uid"
};

// The header lines of a message or a part that tell how its body is
// written. Each header is a list of values, as the mailbox gives them.
struct mailhogHeaders {
  std::vector<std::string> ContentTransferEncoding;  // "Content-Transfer-Encoding"
  std::vector<std::string> ContentType;              // "Content-Type"
};

// One part of a multipart message.
struct mailhogPart {
  mailhogHeaders Headers;          // "Headers"
  std::string Body;                // "Body", as written in the message (still encoded)
  std::vector<mailhogPart> Parts;  // "MIME"."Parts": the parts of a part that is multipart itself
};

struct mailhogContent {
  std::string Body;        // "Body": the raw body; of a multipart message, its whole MIME text
  mailhogHeaders Headers;  // "Headers"
};

// One message of a mailbox search.
struct mailhogItem {
  std::string Created;             // "Created"
  mailhogContent Content;          // "Content"
  std::vector<mailhogPart> Parts;  // "MIME"."Parts": the parts of a multipart message
};

// A mailbox search response.
struct mailhogList {
  std::vector<mailhogItem> Items;  // "items", in the order of the response
};

errors::Result<envelope> decodeEnvelope(std::string_view json);
// Fails for empty text: there is nothing to decode.
errors::Result<registerResp> decodeRegisterResp(std::string_view json);
errors::Result<mailhogList> decodeMailhogList(std::string_view json);

}  // namespace brimwell::cmd
