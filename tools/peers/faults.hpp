// Fault switches: ways to make one endpoint misbehave, set at run time.
//
// A fault set is a JSON object keyed by endpoint ("register", "confirm",
// "search", "mail"); each value is an object with these members, all optional:
//
//   "status"       answer with this HTTP status instead of handling the request
//   "body"         answer with this body text (with "status", default 200)
//   "body_hex"     the same, given as hexadecimal bytes (for bodies that are
//                  not valid UTF-8)
//   "preset"       a ready-made bad answer for the endpoint: "html", "empty",
//                  "not_json", "non_success", "data_missing", "data_null",
//                  "wrong_types", "huge", "invalid_utf8"
//   "size"         byte size of the "huge" body (default 24 MiB)
//   "content_type" of a replaced answer (default application/json, text/html
//                  for "html")
//   "location"     a Location header for the replaced answer (with "status",
//                  a redirect)
//   "retry_after"  a Retry-After header for the replaced answer (with
//                  "status" 429 or 503, a rate limit)
//   "echo"         "request" or "headers": the replaced answer repeats what
//                  the request carried, its body or its header fields (one
//                  "Name: value" line each), as a service or a proxy that
//                  quotes the request in its error does: every "{echo}" in
//                  "body" becomes that text written as the inside of a JSON
//                  string; without "body", the text itself is the body
//   "delay_ms"     wait this long before answering (alone: then answer normally)
//   "times"        apply to the next N requests only (default: every request)
//   "drop"         "mail" only: the registration mails nothing
//   "encoding"     "mail" only: how the mail is written, "plain", "base64",
//                  "quoted_printable" or "multipart" (see MailEncoding)
//   "also"         "mail" only: a list of addresses; each also gets a mail
//                  with a code of its own, as another registration would
//                  send it, delivered just before the registration's own
//                  mail and with the same delay (the registration's own
//                  address in the list stands for a second run on it)
//   "large_first"  "mail" only: a number of bytes; the registration's own
//                  address first gets a plain mail of that size (lines of
//                  "x", as POST /_mail sends), with the same delay, so that
//                  it is stored just before the code's mail
//   "drop_first"   "mail" only: a list of addresses whose first
//                  registration from now on mails nothing (later ones do)
//   "pad_to"       "register", "confirm", "search": the answer, handled as
//                  usual, is padded to exactly this many bytes, still valid
//                  JSON that reads as before: an envelope's "message" is
//                  lengthened; in a search (that finds any mail) the newest
//                  message gets up to 12000 empty objects before its
//                  recipient (as costly to decode as JSON gets for its
//                  length) and the rest after its body's text
//   "once_per_address"  "register" only: true answers a registration of an
//                  address the service has registered before with HTTP 409
//                  and the envelope of a duplicate member, as a service that
//                  holds each address once
//
// A "mail" entry with "delay_ms" makes the mail show up in searches that much
// after the registration. Setting a fault set replaces the switches of the
// endpoints it names and leaves the others.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/result.hpp"
#include "tools/peers/mailbox.hpp"

namespace brimwell::peers {

enum class Endpoint { kRegister = 0, kConfirm, kSearch, kMail };
inline constexpr size_t kEndpointCount = 4;

std::string_view EndpointName(Endpoint e);

// A replaced answer.
struct CannedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;     // a Location header when not empty
  std::string retry_after;  // a Retry-After header when not empty
  std::string echo;         // "request" or "headers": what of the request the body repeats; empty for nothing
};

// The addresses whose first mail is still to be dropped; shared by the
// copies of the fault that Take hands out.
class FirstMails {
 public:
  explicit FirstMails(std::vector<std::string> addresses) : left_(addresses.begin(), addresses.end()) {}
  // True, once, for each address of the list.
  bool Drop(const std::string& address);

 private:
  std::mutex mu_;
  std::set<std::string> left_;
};

struct Fault {
  std::optional<CannedReply> reply;  // absent: the request is handled normally
  std::chrono::milliseconds delay{0};
  bool drop = false;
  MailEncoding encoding = MailEncoding::kPlain;
  std::vector<std::string> also;
  std::shared_ptr<FirstMails> drop_first;  // null: none
  size_t large_first = 0;                   // 0: none
  bool once_per_address = false;
  size_t pad_to = 0;  // 0: no padding
  int times = -1;  // requests left; negative for every request
};

class FaultTable {
 public:
  // Parses `json` (see above) and installs the switches it names. On an error
  // nothing changes.
  errors::Error Set(std::string_view json);
  void Clear();

  // The switch in force for one request to `e`, counting it against "times".
  std::optional<Fault> Take(Endpoint e);

 private:
  std::mutex mu_;
  std::array<std::optional<Fault>, kEndpointCount> faults_;
};

// `body`, an answer of `e`, padded to `size` bytes as "pad_to" says; as it
// is when it is longer already or not JSON of the endpoint's shape.
std::string PadAnswer(Endpoint e, const std::string& body, size_t size);

// The body of a preset for an endpoint; exposed for tests.
errors::Result<std::string> PresetBody(Endpoint e, std::string_view preset, size_t size);

}  // namespace brimwell::peers
