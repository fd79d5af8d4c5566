// The stand-in mailbox: keeps every mail the registration API sends and answers
// searches in the JSON shape of the common test mail catcher's v2 API
// (GET /api/v2/search?kind=to&query=ADDR&start=0&limit=5).
//
// A search of kind "to" keeps the messages whose recipient addresses contain
// the query text as a substring (ignoring case), newest first, then pages them with start and
// limit. "total" counts every match, "count" the ones on the page. One
// message is deleted as with DELETE /api/v1/messages/{ID}.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimwell::peers {

// How a mail's body is written, as mailers write text that is not ASCII.
//   kPlain            as it is
//   kBase64           one part, Content-Transfer-Encoding base64, lines of 76
//   kQuotedPrintable  one part, quoted-printable, a soft line break ("=\r\n")
//                     in the middle of the first six-digit code
//   kMultipart        multipart/alternative: a quoted-printable text/plain part
//                     (the code split as above), a base64 text/html part, and
//                     the closing "--" that the common mail catcher lists as a part
enum class MailEncoding { kPlain, kBase64, kQuotedPrintable, kMultipart };

// The encoding named "plain", "base64", "quoted_printable" or "multipart".
std::optional<MailEncoding> MailEncodingByName(std::string_view name);

struct Mail {
  std::string id;  // "<random>@mailhog.example"
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;  // the text before any encoding
  MailEncoding encoding = MailEncoding::kPlain;
  std::chrono::system_clock::time_point created;     // when it shows up
  std::chrono::steady_clock::time_point visible_at;  // searches before it do not see the mail
};

// The whole message as a mailer sends it over SMTP: headers, a blank line,
// the body written with its encoding.
std::string RawMessage(const Mail& m);

// The body of a large plain mail of `size` bytes: lines of "x".
std::string LargeMailBody(size_t size);

// Where the registration's mails go.
class MailSink {
 public:
  virtual ~MailSink() = default;
  // Sends a text mail, written with `encoding`, that shows up `delay` later.
  virtual void Deliver(std::string from, std::string to, std::string subject, std::string body,
                       std::chrono::milliseconds delay, MailEncoding encoding) = 0;
};

class Mailbox final : public MailSink {
 public:
  // Stores the mail; it shows up in searches after `delay`.
  void Deliver(std::string from, std::string to, std::string subject, std::string body,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0),
               MailEncoding encoding = MailEncoding::kPlain) override;

  // Removes the message `id`; false when there is none.
  bool Delete(std::string_view id);

  // The JSON text of a search, or an empty string for a kind it does not know.
  std::string Search(std::string_view kind, std::string_view query, size_t start, size_t limit) const;

  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Mail> mails_;  // by the time they show up, oldest first
};

}  // namespace brimwell::peers
