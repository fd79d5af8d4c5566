// The two mail catchers a run reads its code from, behind one interface.
//
// MailHog answers GET /api/v2/search?kind=to&query=Q&start=K&limit=N with
// the messages whose recipients contain Q, newest first, each with its text;
// it deletes one message with DELETE /api/v1/messages/{ID}. Mailpit answers
// GET /api/v1/search?query=to:"Q"&start=K&limit=N the same way, without the
// texts, which GET /api/v1/message/{ID} gives; it deletes with DELETE
// /api/v1/messages and {"IDs":[ID]}; GET /api/v1/info identifies it. Either
// may require HTTP basic auth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// The largest answers the run reads from a mailbox. A search page holds up
// to 200 messages, with their texts where the catcher gives them; a message
// fetched alone holds its text and HTML. An answer over its cap fails its
// request with MailTooLarge: a page is read again in smaller pages, and a
// single message over the cap is skipped (see MailWatch).
inline constexpr size_t kSearchPageBytes = 2u << 20;
inline constexpr size_t kMessageBytes = 512u << 10;
// Any other answer: the info, a delete.
inline constexpr size_t kOtherAnswerBytes = 64u << 10;

// Carried by the error of a search page or a message too large to read:
// over its cap in bytes, or holding more values than a decode keeps
// (jsonrecord::ErrTooManyValues); and what the answer's first bytes tell of it.
struct MailTooLarge final : errors::Detail {
  std::string why;      // "larger than N bytes", "holding more than N JSON values"
  std::string firstID;  // the (first) message's id; empty when the head does not give it
  int64_t total = 0;    // the catcher's count of matches in all pages; 0 when the head does not give it
};

// A mailbox that answers 401: "the mailbox refused the login (HTTP 401)".
extern const errors::Error ErrMailboxLoginRefused;

// What became of a mailbox request that failed, carried by its error
// (errors::As) when the request could not be made or was answered. A
// failure without it had no answer: the connection failed or the time ran
// out.
struct MailboxFailure final : errors::Detail {
  explicit MailboxFailure(long s) : status(s) {}
  long status;  // the answer's status; 0 for a request that could not be made
};

// The failure `message` of a request that the mailbox answered with `status`.
errors::Error mailboxAnswerError(long status, std::string message);

// True when the mailbox answered the request that failed with `err`.
bool mailboxAnswered(const errors::Error& err);

// True when asking again cannot mend `err`: a refused login, a request that
// could not be made, an answer 4xx other than 429 (Too Many Requests).
bool mailboxFailureIsFinal(const errors::Error& err);

// Where the mailbox is, how to log in to it, and the run's secrets, which
// no message made of what the mailbox sends may show.
struct MailboxAccess {
  std::string base;           // the base URL, without user information
  std::string authorization;  // the Authorization header's value; empty for none
  text::Masker masker;        // masks the run's secrets out of the mailbox's text and the client's errors
};

// The access for `url` (the -mailhog setting): a `user` given (or, when
// none is, the user information in the URL) is sent as basic auth with
// `password` (or the URL's). The URL's user information never stays in the
// base URL, so no message that quotes a request URL can show it.
MailboxAccess mailboxAccess(const std::string& url, const std::string& user, const std::string& password);

// One message of a search, as the run looks at it.
struct MailMessage {
  std::string id;                       // the catcher's id; empty when it gave none
  std::vector<std::string> recipients;  // every address it names as a recipient (envelope and headers)
  std::vector<std::string> texts;       // texts to search for the code, in order, when the search carries them
  bool textsInSearch = true;            // false: MailboxAPI::Texts fetches them
  std::optional<int64_t> created;       // when the catcher got it, in ns since the Unix epoch; nothing when not given
  bool oversized = false;               // too large to read: only its id is known
};

struct MailPage {
  std::vector<MailMessage> messages;  // newest first
  bool more = false;                  // further pages follow
};

// Whether pages follow one of `count` messages read from `start` with
// `limit`: the page is full and `total` (the catcher's count of matches, 0
// when it gives none) does not end there.
inline bool morePages(size_t start, size_t count, size_t limit, int64_t total) {
  return count == limit && (total <= 0 || start + count < static_cast<size_t>(total));
}

class MailboxAPI {
 public:
  virtual ~MailboxAPI() = default;

  // "MailHog" or "Mailpit".
  virtual std::string_view Name() const = 0;

  // The page of `limit` messages from `start` of those whose recipients
  // contain `query` (the catcher matches a substring). Fails with
  // ErrMailboxLoginRefused for a 401, with "HTTP %d: %s" for any other
  // status but 200, or with the client's or the decoder's error (the last
  // two carry MailboxFailure). A page over kSearchPageBytes fails with the
  // client's error carrying MailTooLarge.
  virtual errors::Result<MailPage> Search(const context::Context& ctx, const std::string& query, size_t start,
                                          size_t limit) = 0;

  // The texts of `message` to search for its code, in order. A message over
  // kMessageBytes fails with the client's error carrying MailTooLarge.
  virtual errors::Result<std::vector<std::string>> Texts(const context::Context& ctx, const MailMessage& message) = 0;

  // Deletes the message `id`.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& id) = 0;
};

std::unique_ptr<MailboxAPI> newMailHogAPI(MailboxAccess access);
std::unique_ptr<MailboxAPI> newMailpitAPI(MailboxAccess access);

// The values of -mailbox-api.
inline constexpr std::string_view kMailboxAuto = "auto";
inline constexpr std::string_view kMailboxMailHog = "mailhog";
inline constexpr std::string_view kMailboxMailpit = "mailpit";

// The API that answers at `access`: Mailpit when GET /api/v1/info answers
// 200 with its version, MailHog when it answers 404 (MailHog has no such
// route). ErrMailboxLoginRefused for a 401; any other answer is "GET
// /api/v1/info answered HTTP %d: neither MailHog nor Mailpit" (one over the
// cap "… HTTP %d with more than %d bytes: …"), carrying MailboxFailure.
errors::Result<std::unique_ptr<MailboxAPI>> detectMailboxAPI(const context::Context& ctx, const MailboxAccess& access);

// The requests this process has sent to a mailbox so far, whatever became
// of them; safe from any thread.
int64_t mailboxRequestsSent();

namespace mailboxhttp {

// One request to the mailbox at `access` with its login, reading at most
// `cap` bytes of the answer: the response of any status but 401, which fails
// with ErrMailboxLoginRefused. A request that cannot be made fails with the
// request builder's message, carrying MailboxFailure; a transport failure
// (an answer over the cap too: httpclient::BodyTooLarge), and a 2xx answer
// whose body broke off, is the client's error.
errors::Result<httpclient::Response> Send(const context::Context& ctx, const MailboxAccess& access,
                                          std::string_view method, const std::string& path, size_t cap,
                                          std::string body = {});

// One request to the mailbox at `access` (`path` begins with "/"), with
// its login, as Send makes it; a 401 fails with ErrMailboxLoginRefused, any
// status but 200 with "HTTP %d: %s" (the body trimmed, shown as outside text
// with the access's secrets masked; "HTTP %d" alone for an empty body;
// carrying MailboxFailure). So are the client's errors of both.
errors::Result<std::string> Do(const context::Context& ctx, const MailboxAccess& access, std::string_view method,
                               const std::string& path, size_t cap, std::string body = {});

// `err`, a failure of Send or Do or of decoding its answer, with MailTooLarge
// added when the answer was over the cap or held too many values: `firstID`
// and `total` as the caller read them. Any other error as it is.
errors::Error TooLarge(const errors::Error& err, std::string firstID, int64_t total);

// TooLarge for a search page, with the first message's id and the total as
// the page's head gives them (see readPageHead): the head the client kept of
// an answer over the cap, else `body`, the answer that could not be decoded.
errors::Error TooLargePage(const errors::Error& err, std::string_view body, std::string_view totalKey,
                           std::string_view listKey);

// A decoder's failure to read a mailbox's answer of status 200, as a
// failure with an answer: "unreadable answer (HTTP 200): %s" with the
// decoder's message shown as outside text, the secrets of `access` masked,
// wrapping the decoder's error.
errors::Error Unreadable(const MailboxAccess& access, const errors::Error& decodeErr);

}  // namespace mailboxhttp

}  // namespace brimwell::cmd
