// The stand-in mailbox: keeps every mail the registration API sends and answers
// searches in the JSON shape of the common test mail catcher's v2 API
// (GET /api/v2/search?kind=to&query=ADDR&start=0&limit=5).
//
// A search of kind "to" keeps the messages whose recipient addresses contain
// the query text as a substring, newest first, then pages them with start and
// limit. "total" counts every match, "count" the ones on the page.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brimwell::peers {

struct Mail {
  std::string id;  // "<random>@mailhog.example"
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::chrono::system_clock::time_point created;
  std::chrono::steady_clock::time_point visible_at;  // searches before it do not see the mail
};

class Mailbox {
 public:
  // Stores a plain-text mail; it shows up in searches after `delay`.
  void Deliver(std::string from, std::string to, std::string subject, std::string body,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // The JSON text of a search, or an empty string for a kind it does not know.
  std::string Search(std::string_view kind, std::string_view query, size_t start, size_t limit) const;

  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Mail> mails_;  // oldest first
};

}  // namespace brimwell::peers
