/*
 * Stores mails in memory and renders them as the JSON a mail catcher answers a search with.
 * Deliver keeps mails_ sorted by the moment each mail becomes visible, and Search walks it
 * backwards to list the newest first, leaving out those not yet due. For each listed mail ItemJSON
 * calls Show, which encodes the body, and RawData, which puts the header lines in front;
 * RawMessage uses the same pair. Deliver, Search, Delete and Size share mails_ and hold mu_ while
 * they touch it.
 */
#include "tools/peers/mailbox.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/library/text/json.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::peers {
namespace {

using ordered = nlohmann::ordered_json;

// The generator is shared by all calls and is not thread-safe, hence a mutex of its own. The
// alphabet has exactly 64 characters, so the remainder picks each one equally often and never the
// closing null.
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
  // %09lld keeps the leading zeros of the fraction: 5 milliseconds are 5000000 ns and have to
  // print as .005000000.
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

constexpr char kTextPlain[] = "text/plain; charset=\"utf-8\"";
constexpr char kTextHTML[] = "text/html; charset=\"utf-8\"";
constexpr char kBoundary[] = "brimwell-peers-boundary";

// Base64 in lines of 76 characters ended by CRLF, as mailers write it.
std::string Base64Lines(std::string_view text) {
  std::string line(EVP_ENCODE_LENGTH(57), '\0');
  std::string out;
  // 57 bytes are 19 groups of three and encode to 76 characters. As 57 is a multiple of three, "="
  // padding can appear in the last line only; 60 bytes give lines of 76 and 4 characters.
  for (size_t at = 0; at < text.size(); at += 57) {
    const std::string_view piece = text.substr(at, 57);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                                  reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    out.append(line.data(), static_cast<size_t>(n)).append("\r\n");
  }
  return out;
}

// Quoted-printable with a soft line break in the middle of the first run of
// six digits, so that the code never stands in the text literally.
std::string QuotedPrintableSplittingCode(std::string_view text) {
  constexpr const char* kHex = text::kUpperHexDigits;
  size_t split = std::string_view::npos;
  for (size_t i = 0, run = 0; i < text.size(); ++i) {
    run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
    if (run == 6) {
      // In "code 482913" the sixth digit is the 3, and i - 2 points at the 9, so the text becomes
      // "482=", a line end and "913". Without a run of six, split stays npos and no break is
      // written.
      split = i - 2;  // after the third digit
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == split) out.append("=\r\n");
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=' || c >= 0x80) {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HTMLOf(std::string_view text) { return "<p>" + std::string(text) + "</p>"; }

ordered PartJSON(const char* encoding, const char* type, const std::string& body) {
  return ordered{{"Headers", {{"Content-Transfer-Encoding", {encoding}}, {"Content-Type", {type}}}},
                 {"Body", body},
                 {"Size", body.size()},
                 {"MIME", nullptr}};
}

// What the mail catcher shows of a mail: the headers of its content, its
// body as written, and its parts (null unless multipart).
struct Shown {
  ordered headers;
  std::string body;
  ordered mime = nullptr;
};

Shown Show(const Mail& m) {
  Shown shown;
  shown.headers = ordered{{"Subject", {m.subject}}, {"To", m.to}};
  switch (m.encoding) {
    case MailEncoding::kPlain:
      // Header values are lists, here of one string; RawData reads them with [0].
      shown.headers["Content-Type"] = {kTextPlain};
      shown.body = m.body;
      break;
    case MailEncoding::kBase64:
      shown.headers["Content-Transfer-Encoding"] = {"base64"};
      shown.headers["Content-Type"] = {kTextPlain};
      shown.body = Base64Lines(m.body);
      break;
    case MailEncoding::kQuotedPrintable:
      shown.headers["Content-Transfer-Encoding"] = {"quoted-printable"};
      shown.headers["Content-Type"] = {kTextPlain};
      shown.body = QuotedPrintableSplittingCode(m.body);
      break;
    case MailEncoding::kMultipart: {
      shown.headers["Content-Type"] = {std::string("multipart/alternative; boundary=\"") + kBoundary + "\""};
      const std::string plain = QuotedPrintableSplittingCode(m.body);
      const std::string html = Base64Lines(HTMLOf(m.body));
      const std::string dash = std::string("--") + kBoundary;
      shown.body = dash + "\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: " + kTextPlain +
                   "\r\n\r\n" + plain + "\r\n" + dash + "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: " +
                   kTextHTML + "\r\n\r\n" + html + "\r\n" + dash + "--";
      // The "--" that ends the last boundary line is listed as a part of its own, so Parts holds
      // three entries for two real ones.
      ordered closing{{"Headers", ordered::object()}, {"Body", "--"}, {"Size", 2}, {"MIME", nullptr}};
      shown.mime = ordered{{"Parts", {PartJSON("quoted-printable", kTextPlain, plain),
                                      PartJSON("base64", kTextHTML, html), closing}}};
      break;
    }
  }
  return shown;
}

std::string RawData(const Mail& m, const Shown& shown) {
  std::string to;
  for (const auto& t : m.to) to += (to.empty() ? "" : ", ") + t;
  std::string head = "From: " + m.from + "\r\nTo: " + to + "\r\nSubject: " + m.subject + "\r\n";
  for (const char* name : {"Content-Transfer-Encoding", "Content-Type"}) {
    if (shown.headers.contains(name)) head += std::string(name) + ": " + shown.headers[name][0].get<std::string>() + "\r\n";
  }
  return head + "\r\n" + shown.body;
}

}  // namespace

// Each line adds two bytes for its CRLF beyond what min allows, so the result can exceed size by
// up to two: for 100 it is 78 and then 24 bytes, 102 in all.
std::string LargeMailBody(size_t size) {
  std::string body;
  body.reserve(size);
  while (body.size() < size) body += std::string(std::min<size_t>(76, size - body.size()), 'x') + "\r\n";
  return body;
}

std::string RawMessage(const Mail& m) { return RawData(m, Show(m)); }

namespace {

ordered ItemJSON(const Mail& m) {
  ordered to = ordered::array();
  for (const auto& t : m.to) to.push_back(Path(t));
  Shown shown = Show(m);
  std::string raw = RawData(m, shown);
  // Content's Size counts the raw message with its header lines, unlike the Size of a part, which
  // counts the encoded body. PadAnswer relies on To standing before Content.
  return ordered{
      {"ID", m.id},
      {"From", Path(m.from)},
      {"To", to},
      {"Content", {{"Headers", shown.headers}, {"Body", shown.body}, {"Size", raw.size()}, {"MIME", nullptr}}},
      {"Created", RFC3339Nano(m.created)},
      {"MIME", shown.mime},
      {"Raw", {{"From", m.from}, {"To", m.to}, {"Data", raw}, {"Helo", "varden.test"}}},
  };
}

// As the catcher matches: the query anywhere in a recipient, ignoring case.
bool AddressedTo(const Mail& m, std::string_view query) {
  const std::string wanted = text::ToLower(query);
  for (const auto& t : m.to) {
    if (text::ToLower(t).find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<MailEncoding> MailEncodingByName(std::string_view name) {
  if (name == "plain") return MailEncoding::kPlain;
  if (name == "base64") return MailEncoding::kBase64;
  if (name == "quoted_printable") return MailEncoding::kQuotedPrintable;
  if (name == "multipart") return MailEncoding::kMultipart;
  return std::nullopt;
}

// visible_at uses the steady clock, so a change of the system time neither hides nor reveals a
// mail; created uses the system clock because it is shown as a date.
void Mailbox::Deliver(std::string from, std::string to, std::string subject, std::string body,
                      std::chrono::milliseconds delay, MailEncoding encoding) {
  // A mail that shows up later is one the catcher got later: it is stamped
  // and listed as such, after every mail that shows up before it.
  Mail m{RandomID(),
         std::move(from),
         {std::move(to)},
         std::move(subject),
         std::move(body),
         encoding,
         std::chrono::system_clock::now() + delay,
         std::chrono::steady_clock::now() + delay};
  std::lock_guard lock(mu_);
  // Walks back past mails that show up later. A mail delayed by 5 seconds stays behind one
  // delivered a second after it without delay; at equal times the strict comparison keeps the
  // order of delivery.
  auto at = mails_.end();
  while (at != mails_.begin() && std::prev(at)->visible_at > m.visible_at) --at;
  mails_.insert(at, std::move(m));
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
      // With five matches, start 1 and limit 2, items gets the second and third newest while total
      // still reaches 5. ItemJSON runs for the mails of the page alone.
      if (total >= start && items.size() < limit) items.push_back(ItemJSON(*it));
      ++total;
    }
  }
  // Braced lists are evaluated from left to right, so count is read before items is moved from;
  // the order of these members matters.
  ordered result{{"total", total}, {"count", items.size()}, {"start", start}, {"items", std::move(items)}};
  // Replace, not throw, should a recipient ever carry bytes that are not UTF-8.
  return text::LenientDump(result);
}

// Does not look at visible_at, so a mail still waiting to show up can be deleted too.
bool Mailbox::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto it = mails_.begin(); it != mails_.end(); ++it) {
    if (it->id == id) {
      mails_.erase(it);
      return true;
    }
  }
  return false;
}

// Counts mails that are not visible yet as well.
size_t Mailbox::Size() const {
  std::lock_guard lock(mu_);
  return mails_.size();
}

}  // namespace brimwell::peers
