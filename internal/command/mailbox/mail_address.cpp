/*
 * Splits address-list header values into bare addresses and compares addresses. The last "@"
 * divides name from domain throughout, since a quoted name may hold an "@" itself.
 */
#include "internal/command/mailbox/mail_address.hpp"

#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

constexpr std::string_view kBlank = " \t\r\n";

// The address of one list item: inside its last angle brackets, if any.
std::string_view itemAddress(std::string_view item) {
  // The last "<" counts, so one inside a quoted display name before the address does no harm.
  const size_t open = item.rfind('<');
  if (open != std::string_view::npos) {
    const size_t close = item.find('>', open);
    if (close != std::string_view::npos) return text::TrimSpace(item.substr(open + 1, close - open - 1), kBlank);
  }
  return text::TrimSpace(item, kBlank);
}

}  // namespace

std::string_view domainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

bool sameAddress(std::string_view a, std::string_view b) {
  const size_t atA = a.rfind('@');
  const size_t atB = b.rfind('@');
  // Without an "@" on both sides there is no domain to fold, so the whole texts must be equal.
  if (atA == std::string_view::npos || atB == std::string_view::npos) return a == b;
  return a.substr(0, atA) == b.substr(0, atB) && text::EqualFold(a.substr(atA + 1), b.substr(atB + 1));
}

std::vector<std::string> headerAddresses(std::string_view value) {
  std::vector<std::string> out;
  bool quoted = false;
  int angle = 0;
  size_t start = 0;
  auto take = [&](size_t end) {
    std::string_view address = itemAddress(value.substr(start, end - start));
    // Drops the empty items that a doubled or trailing comma leaves.
    if (!address.empty()) out.emplace_back(address);
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the quotes.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      // Brackets count only outside quotes, and a stray ">" is ignored, so the depth never falls
      // below zero.
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && angle == 0) {
      take(i);
      start = i + 1;
    }
  }
  take(value.size());
  return out;
}

}  // namespace brimwell::cmd
