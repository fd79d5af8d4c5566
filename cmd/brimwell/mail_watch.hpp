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

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/brimwell/mailbox_api.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The messages a search reads per request.
inline constexpr size_t kMailPageSize = 50;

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

class MailWatch {
 public:
  explicit MailWatch(std::vector<std::string> addresses);

  const std::vector<std::string>& addresses() const { return addresses_; }

  // Reads every page of every query and notes the ids found; only messages
  // not noted count later. Fails with the first search's error.
  errors::Error Note(const context::Context& ctx, MailboxAPI& api);

  // One look for new mail, one result per address in the order of
  // addresses(). Pages are read newest first until one holds a noted
  // message or one an earlier look read, since everything after it is older
  // and known: a look reads only what came since the last one, so a round
  // for many waiting addresses costs a page or two, not a page per address.
  // What earlier looks found stays in the result. Among the new messages for
  // an address, the newest with a code wins (the first found, across looks);
  // two new messages with different codes are a conflict: "two new codes for
  // %s: another run uses the same address". Fails with a search's or a text
  // fetch's error; the messages of a failed look are read again by the next.
  errors::Result<std::vector<AddressLook>> Look(const context::Context& ctx, MailboxAPI& api);

 private:
  // The code of `message`, fetched once per id; nothing when it has none.
  errors::Result<std::optional<std::string>> codeOf(const context::Context& ctx, MailboxAPI& api,
                                                    const MailMessage& message);

  std::vector<std::string> addresses_;
  std::vector<MailQuery> queries_;
  std::set<std::string> noted_;
  std::set<std::string> seen_;                                // read by an earlier look
  std::map<std::string, AddressLook> found_;                  // by address, from every look so far
  std::map<std::string, std::optional<std::string>> codes_;  // by message id
};

// The leftmost code in the first of `texts` that holds one.
std::optional<std::string> codeIn(const std::vector<std::string>& texts);

}  // namespace brimwell::cmd
