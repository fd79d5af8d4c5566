/*
 * Turns the watched addresses into mailbox searches and keeps the code found for each from one
 * look to the next. Look pages through a query until it meets an id in noted_ or seen_, sorts the
 * new messages to their addresses by recipient, gets their codes through codeOf and merges them
 * into found_. Note has to run before the awaited mail can arrive, since the ids it collects no
 * longer count. Both record their progress late, so a failed call can be repeated.
 */
#include "cmd/brimwell/mail_watch.hpp"

#include <algorithm>

#include "cmd/brimwell/mail_address.hpp"
#include "cmd/brimwell/settings.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

// One key for all the spellings sameAddress takes for the same mailbox:
// the part before the last "@" as it is, the domain in lower case.
std::string mailboxKey(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, at + 1)) + text::ToLower(address.substr(at + 1));
}

}  // namespace

std::vector<MailQuery> mailQueries(const std::vector<std::string>& addresses) {
  if (addresses.size() > 1) {
    const std::string_view domain = domainOf(addresses.front());
    const bool shared = !domain.empty() && std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
      // The "x@" in front makes each domain a full address, so sameAddress decides here as it does
      // for recipients.
      return sameAddress(std::string("x@").append(domainOf(a)), std::string("x@").append(domain));
    });
    if (shared) return {MailQuery{"@" + std::string(domain), addresses}};
  }
  std::vector<MailQuery> queries;
  for (const std::string& a : addresses) queries.push_back({a, {a}});
  return queries;
}

std::optional<std::string> codeIn(const std::vector<std::string>& texts) {
  std::string code;
  for (const std::string& text : texts) {
    if (RE2::PartialMatch(text, otpRegex, &code)) return code;
  }
  return std::nullopt;
}

// queries_ is built from addresses_, not from the moved-from parameter, so addresses_ must stay
// declared first.
MailWatch::MailWatch(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)), queries_(mailQueries(addresses_)) {}

errors::Error MailWatch::Note(const context::Context& ctx, MailboxAPI& api) {
  std::set<std::string> noted;
  for (const MailQuery& q : queries_) {
    for (size_t start = 0;; start += kMailPageSize) {
      auto page = api.Search(ctx, q.text, start, kMailPageSize);
      if (!page.ok()) return page.error();
      for (const MailMessage& m : page->messages) noted.insert(m.id);
      if (!page->more || page->messages.empty()) break;
    }
  }
  // Replaced only when every query has been read to its end; an error above leaves the earlier set
  // as it was.
  noted_ = std::move(noted);
  return {};
}

errors::Result<std::optional<std::string>> MailWatch::codeOf(const context::Context& ctx, MailboxAPI& api,
                                                             const MailMessage& message) {
  // A message without a code is remembered as well, so a repeated look does not fetch its texts
  // again. A failed fetch returns before anything is stored and is tried anew.
  if (auto known = codes_.find(message.id); known != codes_.end()) return known->second;
  std::optional<std::string> code;
  if (message.textsInSearch) {
    code = codeIn(message.texts);
  } else {
    auto texts = api.Texts(ctx, message);
    if (!texts.ok()) return texts.error();
    code = codeIn(*texts);
  }
  codes_[message.id] = code;
  return code;
}

errors::Result<std::vector<AddressLook>> MailWatch::Look(const context::Context& ctx, MailboxAPI& api) {
  for (const MailQuery& q : queries_) {
    std::vector<MailMessage> fresh;  // newest first
    for (size_t start = 0;; start += kMailPageSize) {
      auto page = api.Search(ctx, q.text, start, kMailPageSize);
      if (!page.ok()) return page.error();
      bool reachedKnown = false;
      for (MailMessage& m : page->messages) {
        if (noted_.count(m.id) != 0 || seen_.count(m.id) != 0) {
          reachedKnown = true;
        } else if (!m.id.empty()) {
          fresh.push_back(std::move(m));
        }
      }
      // Checked after the whole page, because new and known messages can share one.
      if (reachedKnown || !page->more || page->messages.empty()) break;
    }
    // The query's addresses by mailbox, so that each message is sorted to
    // its addresses in one pass however many are watched.
    std::map<std::string, std::vector<const std::string*>> byMailbox;
    for (const std::string& address : q.addresses) byMailbox[mailboxKey(address)].push_back(&address);
    for (const MailMessage& m : fresh) {
      std::set<const std::string*> mine;
      for (const std::string& recipient : m.recipients) {
        auto it = byMailbox.find(mailboxKey(recipient));
        if (it == byMailbox.end()) continue;
        for (const std::string* address : it->second) {
          // The key only narrows the candidates; sameAddress has the last word.
          if (sameAddress(recipient, *address)) mine.insert(address);
        }
      }
      if (mine.empty()) continue;
      auto code = codeOf(ctx, api, m);
      if (!code.ok()) return code.error();
      if (!*code) continue;
      for (const std::string* address : mine) {
        AddressLook& look = found_[*address];
        // The first code found stays. If 111111 is followed by 222222, mail keeps 111111 and
        // conflict is set for good; the same code again changes nothing, so rereading after a
        // failed look does no harm.
        if (!look.mail) {
          look.mail = CodeMail{**code, m.id};
        } else if (look.mail->code != **code && !look.conflict) {
          look.conflict = format::Errorf("two new codes for %s: another run uses the same address", *address);
        }
      }
    }
    // Only now: a look that failed above reads the same messages again.
    for (const MailMessage& m : fresh) seen_.insert(m.id);
  }
  std::vector<AddressLook> out;
  // An address without mail so far gets an empty entry here, which keeps the results in step with
  // addresses_.
  for (const std::string& address : addresses_) out.push_back(found_[address]);
  return out;
}

}  // namespace brimwell::cmd
