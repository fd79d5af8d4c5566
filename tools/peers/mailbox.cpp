#include "tools/peers/mailbox.hpp"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

namespace brimwell::peers {
namespace {

using ordered = nlohmann::ordered_json;

std::string RandomID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string id;
  for (int i = 0; i < 44; ++i) id.push_back(kAlphabet[gen() % 64]);
  return id + "@mailhog.example";
}

// "2026-12-20T05:39:28.472993414Z"
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns % 1000000000));
  return buf;
}

ordered Path(std::string_view address) {
  auto at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  return ordered{{"Relays", nullptr}, {"Mailbox", local}, {"Domain", domain}, {"Params", ""}};
}

std::string RawData(const Mail& m) {
  std::string to;
  for (const auto& t : m.to) to += (to.empty() ? "" : ", ") + t;
  return "From: " + m.from + "\r\nTo: " + to + "\r\nSubject: " + m.subject +
         "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\n" + m.body;
}

ordered ItemJSON(const Mail& m) {
  ordered to = ordered::array();
  for (const auto& t : m.to) to.push_back(Path(t));
  std::string raw = RawData(m);
  return ordered{
      {"ID", m.id},
      {"From", Path(m.from)},
      {"To", to},
      {"Content",
       {{"Headers",
         {{"Subject", {m.subject}}, {"To", m.to}, {"Content-Type", {"text/plain; charset=\"utf-8\""}}}},
        {"Body", m.body},
        {"Size", raw.size()},
        {"MIME", nullptr}}},
      {"Created", RFC3339Nano(m.created)},
      {"MIME", nullptr},
      {"Raw", {{"From", m.from}, {"To", m.to}, {"Data", raw}, {"Helo", "varden.test"}}},
  };
}

bool AddressedTo(const Mail& m, std::string_view query) {
  for (const auto& t : m.to) {
    if (t.find(query) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void Mailbox::Deliver(std::string from, std::string to, std::string subject, std::string body,
                      std::chrono::milliseconds delay) {
  Mail m{RandomID(),
         std::move(from),
         {std::move(to)},
         std::move(subject),
         std::move(body),
         std::chrono::system_clock::now(),
         std::chrono::steady_clock::now() + delay};
  std::lock_guard lock(mu_);
  mails_.push_back(std::move(m));
}

std::string Mailbox::Search(std::string_view kind, std::string_view query, size_t start, size_t limit) const {
  if (kind != "to") return "";
  auto now = std::chrono::steady_clock::now();
  ordered items = ordered::array();
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = mails_.rbegin(); it != mails_.rend(); ++it) {
      if (it->visible_at > now || !AddressedTo(*it, query)) continue;
      if (total >= start && items.size() < limit) items.push_back(ItemJSON(*it));
      ++total;
    }
  }
  ordered result{{"total", total}, {"count", items.size()}, {"start", start}, {"items", std::move(items)}};
  // Replace, not throw, should a recipient ever carry bytes that are not UTF-8.
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t Mailbox::Size() const {
  std::lock_guard lock(mu_);
  return mails_.size();
}

}  // namespace brimwell::peers
