#include "internal/command/mailbox/mail_watch.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/command/console/log.hpp"
#include "internal/command/mailbox/mail_address.hpp"
#include "internal/command/mailbox/otp_code.hpp"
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

// The first page's size when a message too large to read stands at
// `oversizedAt` of its search: the page ends just before it (one message at
// least), so that it is not asked for again while newer mail comes in.
size_t pageBefore(size_t oversizedAt) { return std::max<size_t>(1, std::min(oversizedAt, kMailPageSize)); }

}  // namespace

std::vector<MailQuery> mailQueries(const std::vector<std::string>& addresses) {
  if (addresses.size() > 1) {
    const std::string_view domain = domainOf(addresses.front());
    const bool shared = !domain.empty() && std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
      // sameAddress ignores case only after the last "@", so putting the same "x@" before both
      // domains leaves just the domains to compare.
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

MailWatch::MailWatch(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)),
      queries_(mailQueries(addresses_)),
      firstPage_(queries_.size(), kMailPageSize),
      warn_([](const std::string& message) { logf("warning: mailbox: %s", message); }) {}

void MailWatch::skip(const std::string& id, const std::string& why) {
  if (!skipped_.insert(id).second) return;
  warn_(format::Sprintf("skipped message %s: %s", format::Printable(id), why));
}

errors::Result<MailPage> MailWatch::readRange(const context::Context& ctx, MailboxAPI& api, const std::string& query,
                                              size_t start, size_t limit,
                                              const std::function<bool(const MailMessage&)>& stopAt,
                                              size_t* requests) {
  ++*requests;
  auto page = api.Search(ctx, query, start, limit);
  if (page.ok()) return page;
  const MailTooLarge* big = errors::As<MailTooLarge>(page.error());
  if (big == nullptr) return page.error();
  if (limit <= 1) {
    if (big->firstID.empty()) {
      return mailboxAnswerError(200, format::Sprintf("a message %s whose id its first %d bytes do not give, at "
                                                     "position %d of the search for %s",
                                                     big->why, httpclient::kKeptHeadBytes, start, query));
    }
    skip(big->firstID, big->why);
    MailPage one;
    MailMessage m;
    m.id = big->firstID;
    m.textsInSearch = false;
    m.oversized = true;
    one.messages.push_back(std::move(m));
    one.more = big->total <= 0 || start + 1 < static_cast<size_t>(big->total);
    return one;
  }
  const size_t half = limit / 2;
  auto first = readRange(ctx, api, query, start, half, stopAt, requests);
  if (!first.ok() || !first->more || first->messages.size() < half) return first;
  if (stopAt && std::any_of(first->messages.begin(), first->messages.end(), stopAt)) return first;
  auto second = readRange(ctx, api, query, start + half, limit - half, stopAt, requests);
  if (!second.ok()) return second.error();
  for (MailMessage& m : second->messages) first->messages.push_back(std::move(m));
  first->more = second->more;
  return first;
}

MailWatch MailWatch::Since(std::vector<std::string> addresses, const std::vector<int64_t>& since) {
  MailWatch watch(std::move(addresses));
  for (size_t i = 0; i < watch.addresses_.size() && i < since.size(); ++i) {
    watch.since_[watch.addresses_[i]] = since[i];
  }
  for (const MailQuery& q : watch.queries_) {
    int64_t earliest = std::numeric_limits<int64_t>::max();
    for (const std::string& address : q.addresses) earliest = std::min(earliest, watch.since_[address]);
    watch.notedUntil_.push_back(earliest);
  }
  return watch;
}

bool MailWatch::cameAfterRegistration(const MailMessage& message, const std::string& address) const {
  if (since_.empty()) return true;
  auto since = since_.find(address);
  return since != since_.end() && message.created && *message.created >= since->second;
}

errors::Error MailWatch::Note(const context::Context& ctx, MailboxAPI& api) {
  std::set<std::string> noted;
  std::vector<int64_t> until(queries_.size(), kNoTime);
  std::vector<size_t> firstPage(queries_.size(), kMailPageSize);
  for (size_t i = 0; i < queries_.size(); ++i) {
    const MailQuery& q = queries_[i];
    const bool byTime = q.addresses.size() > 1;
    bool stamped = true;  // every message read so far carries its time
    std::optional<int64_t> newest;
    std::optional<size_t> firstOversized;
    size_t requests = 0;
    for (size_t start = 0;; start += kMailPageSize) {
      auto page = readRange(ctx, api, q.text, start, kMailPageSize, {}, &requests);
      if (!page.ok()) return page.error();
      bool older = false;  // the page holds a message older than the newest
      for (size_t at = 0; at < page->messages.size(); ++at) {
        const MailMessage& m = page->messages[at];
        noted.insert(m.id);
        if (m.oversized) {
          // Its time is not known; it never counts.
          if (!firstOversized) firstOversized = start + at;
        } else if (!m.created) {
          stamped = false;
        } else if (!newest || *m.created > *newest) {
          older = older || newest.has_value();
          newest = m.created;
        } else if (*m.created < *newest) {
          older = true;
        }
      }
      if (!page->more || page->messages.empty()) break;
      if (byTime && stamped && older) break;
    }
    if (byTime && stamped && newest) until[i] = *newest;
    firstPage[i] = firstOversized ? pageBefore(*firstOversized) : kMailPageSize;
  }
  noted_ = std::move(noted);
  notedUntil_ = std::move(until);
  firstPage_ = std::move(firstPage);
  return {};
}

std::optional<std::string> MailWatch::codeOf(const MailMessage& message) {
  // An entry without a value also counts as known, so a message with no code is not searched
  // again.
  if (auto known = codes_.find(message.id); known != codes_.end()) return known->second;
  // Only a search that carries the texts leaves a code to find here:
  // fetchCodes has kept the others'.
  std::optional<std::string> code = codeIn(message.texts);
  codes_[message.id] = code;
  return code;
}

errors::Error MailWatch::fetchCodes(const context::Context& ctx, MailboxAPI& api,
                                   const std::vector<const MailMessage*>& messages) {
  if (messages.empty()) return {};
  std::vector<errors::Result<std::vector<std::string>>> texts(messages.size(), std::vector<std::string>{});
  std::atomic<size_t> next{0};
  auto fetch = [&] {
    for (size_t i; (i = next++) < messages.size();) texts[i] = api.Texts(ctx, *messages[i]);
  };
  // This thread fetches too, beside the helpers.
  std::vector<std::thread> fetchers;
  for (size_t i = 1; i < std::min(messages.size(), kTextFetchesAtOnce); ++i) fetchers.emplace_back(fetch);
  fetch();
  for (std::thread& t : fetchers) t.join();
  errors::Error first;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (texts[i].ok()) {
      codes_[messages[i]->id] = codeIn(*texts[i]);
    } else if (const MailTooLarge* big = errors::As<MailTooLarge>(texts[i].error())) {
      skip(messages[i]->id, big->why);
      codes_[messages[i]->id] = std::nullopt;
    } else if (!first) {
      first = texts[i].error();
    }
  }
  return first;
}

errors::Result<std::vector<MailMessage>> MailWatch::readNew(const context::Context& ctx, MailboxAPI& api,
                                                            size_t query) {
  const MailQuery& q = queries_[query];
  const int64_t until = query < notedUntil_.size() ? notedUntil_[query] : kNoTime;
  auto known = [&](const MailMessage& m) {
    if (noted_.count(m.id) != 0 || seen_.count(m.id) != 0) return true;
    return m.created && *m.created < until;
  };
  std::vector<MailMessage> fresh;  // newest first
  std::optional<size_t> firstOversized;
  size_t& firstPage = firstPage_[query];
  size_t limit = firstPage;
  for (size_t start = 0;; start += limit, limit = std::min(2 * limit, kMaxMailPageSize)) {
    auto page = readRange(ctx, api, q.text, start, limit, known, &lookRequests_);
    if (!page.ok()) return page.error();
    bool reachedKnown = false;
    for (size_t at = 0; at < page->messages.size(); ++at) {
      MailMessage& m = page->messages[at];
      if (m.oversized && !firstOversized) firstOversized = start + at;
      if (known(m)) {
        reachedKnown = true;
      } else if (!m.id.empty()) {
        // The code is all a text is read for: a look that reads many pages
        // holds one page's texts at a time, not every page's.
        if (m.textsInSearch) {
          codes_.try_emplace(m.id, codeIn(m.texts));
          m.texts = {};
        }
        fresh.push_back(std::move(m));
      }
    }
    if (reachedKnown || !page->more || page->messages.empty()) break;
  }
  firstPage = firstOversized ? pageBefore(*firstOversized) : std::min(kMailPageSize, firstPage + fresh.size());
  return fresh;
}

std::vector<MailWatch::AddressedMail> MailWatch::addressed(const MailQuery& q,
                                                           const std::vector<MailMessage>& fresh) const {
  // The query's addresses by mailbox, so that each message is sorted to its
  // addresses in one pass however many are watched.
  std::map<std::string, std::vector<size_t>> byMailbox;
  for (size_t i = 0; i < q.addresses.size(); ++i) byMailbox[mailboxKey(q.addresses[i])].push_back(i);
  std::vector<AddressedMail> ours;  // newest first
  for (const MailMessage& m : fresh) {
    std::vector<size_t> mine;
    for (const std::string& recipient : m.recipients) {
      auto it = byMailbox.find(mailboxKey(recipient));
      if (it == byMailbox.end()) continue;
      for (size_t address : it->second) {
        if (sameAddress(recipient, q.addresses[address]) && cameAfterRegistration(m, q.addresses[address])) {
          mine.push_back(address);
        }
      }
    }
    if (mine.empty()) continue;
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    ours.push_back({&m, std::move(mine)});
  }
  return ours;
}

void MailWatch::keepCodes(const MailQuery& q, const std::vector<AddressedMail>& ours) {
  for (const AddressedMail& mail : ours) {
    const std::optional<std::string> code = codeOf(*mail.message);
    if (!code) continue;
    for (size_t i : mail.addresses) {
      const std::string& address = q.addresses[i];
      AddressLook& look = found_[address];
      // `ours` runs from newest to oldest, so the first code stored is the newest of this look.
      // With 222222 newer than 111111, the mail keeps 222222 and the older code sets the conflict,
      // which then stays for later looks.
      if (!look.mail) {
        look.mail = CodeMail{*code, mail.message->id};
      } else if (look.mail->code != *code && !look.conflict) {
        look.conflict = format::Errorf("two new codes for %s: another run uses the same address", address);
      }
    }
  }
}

errors::Result<std::vector<AddressLook>> MailWatch::Look(const context::Context& ctx, MailboxAPI& api) {
  for (size_t i = 0; i < queries_.size(); ++i) {
    auto fresh = readNew(ctx, api, i);
    if (!fresh.ok()) return fresh.error();
    const std::vector<AddressedMail> ours = addressed(queries_[i], *fresh);
    std::vector<const MailMessage*> unfetched;
    for (const AddressedMail& mail : ours) {
      // Only messages to a watched address cost a fetch, and those whose code an earlier, failed
      // look already kept are left out.
      if (!mail.message->textsInSearch && codes_.count(mail.message->id) == 0) unfetched.push_back(mail.message);
    }
    lookRequests_ += unfetched.size();
    if (errors::Error err = fetchCodes(ctx, api, unfetched)) return err;
    keepCodes(queries_[i], ours);
    // Only now: a look that failed above reads the same messages again.
    for (const MailMessage& m : *fresh) seen_.insert(m.id);
  }
  std::vector<AddressLook> out;
  // An address without mail gets an empty entry here, so the result has one element for each
  // address, in order.
  for (const std::string& address : addresses_) out.push_back(found_[address]);
  return out;
}

}  // namespace brimwell::cmd
