// Finds the code mailed for a registration, and no other: the messages
// already in the mailbox for an address are noted before the registration,
// and afterwards only a message that is not among them and names exactly
// that address as a recipient counts.
//
// A watch holds one or more pending addresses. Addresses of one domain are
// searched together, with the "@domain" text as the query (the catchers
// match recipients by substring); otherwise each address is its own query.
// The recipient check then sorts each message to its address.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The messages the first search of a reading asks for; a look that reads on
// asks for twice as many with each further page, up to kMaxMailPageSize, so
// that a look after many new mails costs a few requests, not one per 50.
inline constexpr size_t kMailPageSize = 50;
inline constexpr size_t kMaxMailPageSize = 200;

// The message texts a look fetches at once, where the search carries none.
inline constexpr size_t kTextFetchesAtOnce = 8;

// A message with a code for a pending address.
struct CodeMail {
  std::string code;  // the six digits
  std::string id;    // the message's id, for a later delete
};

// What one look found for one address.
struct AddressLook {
  std::optional<CodeMail> mail;  // the newest new message with a code, if any
  errors::Error conflict;        // set when new messages carry different codes
};

// One query and the addresses it covers, as a watch searches them.
struct MailQuery {
  std::string text;
  std::vector<std::string> addresses;
};

// The queries for `addresses`: one "@domain" query when there are several
// and all share one domain (compared ignoring case), else one per address.
std::vector<MailQuery> mailQueries(const std::vector<std::string>& addresses);

// Mail too large to read does not block the rest: a search page over its
// cap (MailTooLarge) is read again in two halves, down to pages of one
// message, and a single message over the cap, found by the id that the
// answer's first bytes give, is skipped with one warning, as is a message
// whose text is over the cap. A skipped message counts as one without a
// code. A message over the cap whose id cannot be read fails the search.
class MailWatch {
 public:
  explicit MailWatch(std::vector<std::string> addresses);

  // Where the warnings about skipped messages go; by default a progress
  // line "warning: mailbox: skipped message ID: larger than N bytes" (or
  // "holding more than N JSON values").
  using Warn = std::function<void(const std::string& message)>;
  void setWarn(Warn warn) { warn_ = std::move(warn); }

  // A watch for registrations made earlier, by another run: nothing is
  // noted, and a message counts for the address at the same position in
  // `addresses` only when the catcher stamped it at or after `since` there
  // (nanoseconds since the Unix epoch); a message without a time stamp never
  // counts. Looks stop reading at mail older than every address's time.
  static MailWatch Since(std::vector<std::string> addresses, const std::vector<int64_t>& since);

  const std::vector<std::string>& addresses() const { return addresses_; }

  // Notes the ids of the mail already there; only messages not noted count
  // later. Every page of a query is read, except for a query that covers
  // several addresses (a whole domain, which in a shared catcher may hold
  // thousands of older mails): where the catcher stamps each message with
  // when it came, reading stops after the first page that holds a message
  // older than the newest, and a message stamped before the newest noted one
  // never counts, on whatever page it is and even when the noted ones are
  // deleted meanwhile. Fails with the first search's error.
  errors::Error Note(const context::Context& ctx, MailboxAPI& api);

  // One look for new mail, one result per address in the order of
  // addresses(). Pages are read newest first until one holds a noted
  // message, one an earlier look read or one older than the noting, since
  // everything after it is older
  // and known: a look reads only what came since the last one, so a round
  // for many waiting addresses costs a page or two, not a page per address.
  // What earlier looks found stays in the result. Among the new messages for
  // an address, the newest with a code wins (the first found, across looks);
  // two new messages with different codes are a conflict: "two new codes for
  // %s: another run uses the same address". Fails with a search's or a text
  // fetch's error; the messages of a failed look are read again by the next.
  errors::Result<std::vector<AddressLook>> Look(const context::Context& ctx, MailboxAPI& api);

  // The mailbox requests that Look has made so far (searches and text fetches).
  size_t lookRequests() const { return lookRequests_; }

 private:
  // A new message and the addresses of its query that it names (indices
  // into MailQuery::addresses, ascending).
  struct AddressedMail {
    const MailMessage* message;
    std::vector<size_t> addresses;
  };

  // The page of `limit` messages from `start` of `query`, read in halves
  // while it is over its cap (see above); once a half holds a message for
  // which `stopAt` (may be empty) is true, what follows it is not read.
  // Counts its searches in `*requests`.
  errors::Result<MailPage> readRange(const context::Context& ctx, MailboxAPI& api, const std::string& query,
                                     size_t start, size_t limit, const std::function<bool(const MailMessage&)>& stopAt,
                                     size_t* requests);

  // Warns about the message `id`, too large as `why` says, the first time only.
  void skip(const std::string& id, const std::string& why);

  // The messages of query `query` that no noting and no earlier look has
  // seen, newest first: its pages are read until one holds a known message.
  errors::Result<std::vector<MailMessage>> readNew(const context::Context& ctx, MailboxAPI& api, size_t query);

  // The messages of `fresh` that name one of `q`'s addresses as a recipient.
  std::vector<AddressedMail> addressed(const MailQuery& q, const std::vector<MailMessage>& fresh) const;

  // Records the codes of `ours` (newest first) for their addresses: the
  // first code found wins, a different one is a conflict.
  void keepCodes(const MailQuery& q, const std::vector<AddressedMail>& ours);

  // Fetches the texts of `messages` (whose search carries none), up to
  // kTextFetchesAtOnce at a time, and keeps their codes: a catcher that checks
  // a login on every request may take tens of milliseconds for each. Fails
  // with the first failed fetch's error; the codes fetched are kept.
  errors::Error fetchCodes(const context::Context& ctx, MailboxAPI& api, const std::vector<const MailMessage*>& messages);

  // True unless the watch was made by Since and `message` came before
  // `address` was registered (or carries no time).
  bool cameAfterRegistration(const MailMessage& message, const std::string& address) const;

  // The code of `message`, found once per id; nothing when it has none. A
  // message whose search carries no texts must have been through fetchCodes.
  std::optional<std::string> codeOf(const MailMessage& message);

  std::vector<std::string> addresses_;
  std::vector<MailQuery> queries_;
  std::map<std::string, int64_t> since_;  // by address, for a watch made by Since
  std::set<std::string> noted_;
  // By query: the newest time stamp noted, when older mail is told by time;
  // else kNoTime, before which nothing lies.
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> notedUntil_;
  std::set<std::string> seen_;                                // read by an earlier look
  std::map<std::string, AddressLook> found_;                  // by address, from every look so far
  std::map<std::string, std::optional<std::string>> codes_;  // by message id
  size_t lookRequests_ = 0;
  // By query: the first page's size. A message too large to read is read
  // alone on every page that holds it, so the first page ends before the
  // newest one known, where it lay at the last reading (and grows back
  // with the mail that comes after it).
  std::vector<size_t> firstPage_;
  std::set<std::string> skipped_;  // warned about
  Warn warn_;
};

// The leftmost code in the first of `texts` that holds one.
std::optional<std::string> codeIn(const std::vector<std::string>& texts);

}  // namespace brimwell::cmd
