// The records of the two mail catchers' answers and their decoders.
// Decoding is by member name: members a record does not list are ignored
// whatever they hold, listed ones that are missing or null keep their zero
// value, and a member of the wrong JSON type (or a number that is not a
// 64-bit integer where one is expected) is an error. The members that tell
// how a mail is encoded (headers and parts) and the ones that name its
// recipients besides the message's own are the exception: they only help, so
// when they cannot be read they are left empty and the rest is decoded as
// without them. Each record is read through one field table
// (internal/library/jsonrecord/json_record.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The header lines of a message or a part that tell how its body is
// written, and to whom. Each header is a list of values, as the mailbox
// gives them.
struct mailhogHeaders {
  std::vector<std::string> ContentTransferEncoding;  // "Content-Transfer-Encoding"
  std::vector<std::string> ContentType;              // "Content-Type"
  std::vector<std::string> To;                       // "To": "a@b.test, Name <c@d.test>"
};

struct mailhogPart;

// "MIME" of a message or a part: null unless it is multipart.
struct mailhogMIME {
  std::vector<mailhogPart> Parts;  // "Parts"
};

// One part of a multipart message.
struct mailhogPart {
  mailhogHeaders Headers;  // "Headers"
  std::string Body;        // "Body", as written in the message (still encoded)
  mailhogMIME MIME;        // "MIME": the parts of a part that is multipart itself
};

struct mailhogContent {
  std::string Body;        // "Body": the raw body; of a multipart message, its whole MIME text
  mailhogHeaders Headers;  // "Headers"
};

// An envelope recipient, split at its last "@".
struct mailhogPath {
  std::string Mailbox;  // "Mailbox"
  std::string Domain;   // "Domain"
};

// What the mail catcher got over SMTP.
struct mailhogRaw {
  std::vector<std::string> To;  // "To": the envelope recipients
};

// One message of a mailbox search.
struct mailhogItem {
  std::string ID;                // "ID"
  std::string Created;           // "Created"
  mailhogContent Content;        // "Content"
  std::vector<mailhogPath> To;   // "To"
  mailhogRaw Raw;                // "Raw"
  mailhogMIME MIME;              // "MIME"
};

// A MailHog search response.
struct mailhogList {
  int64_t Total = 0;               // "total": matches in all pages; 0 when unknown
  std::vector<mailhogItem> Items;  // "items", in the order of the response (newest first)
};

// An address in a Mailpit answer.
struct mailpitAddress {
  std::string Address;  // "Address"
};

// A message in a Mailpit search, and the message itself: its recipients
// (envelope recipients the headers do not name are listed under "Bcc") and,
// in the message, its decoded text.
struct mailpitMessage {
  std::string ID;                    // "ID"
  std::string Created;               // "Created"
  std::vector<mailpitAddress> To;    // "To"
  std::vector<mailpitAddress> Cc;    // "Cc"
  std::vector<mailpitAddress> Bcc;   // "Bcc"
  std::string Text;                  // "Text": the plain text, decoded
  std::string HTML;                  // "HTML", decoded
};

// A Mailpit search response.
struct mailpitList {
  int64_t MessagesCount = 0;              // "messages_count": matches in all pages
  std::vector<mailpitMessage> Messages;   // "messages", newest first
};

// What GET /api/v1/info answers; only Mailpit has it.
struct mailpitInfo {
  std::string Version;  // "Version"
};

// What the first bytes of a search page tell, when the whole page is too
// large to read: the top-level number `totalKey` and the member "ID" of the
// first element of the top-level list `listKey`, each when it stands in
// `head` whole (the catchers write both before the messages' texts).
struct PageHead {
  std::string firstID;  // empty when not found
  int64_t total = 0;    // 0 when not found
};
PageHead readPageHead(std::string_view head, std::string_view totalKey, std::string_view listKey);

errors::Result<mailhogList> decodeMailhogList(std::string_view json);
errors::Result<mailpitList> decodeMailpitList(std::string_view json);
errors::Result<mailpitMessage> decodeMailpitMessage(std::string_view json);
errors::Result<mailpitInfo> decodeMailpitInfo(std::string_view json);

}  // namespace brimwell::cmd
