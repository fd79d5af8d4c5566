// Mailbox search answers and mail bodies from outside: decoding never
// crashes, and the code found in a body as it came is the one a plain scan
// finds (the leftmost six ASCII digits with an ASCII word boundary on each
// side). In each item, a code the scan finds in its raw body is the one
// found; any code found is six ASCII digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/command/mailbox/mail_text.hpp"
#include "internal/command/mailbox/mail_watch.hpp"
#include "internal/command/mailbox/mailbox_json.hpp"

namespace {

bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> ScanBody(std::string_view body) {
  for (size_t i = 0; i + 6 <= body.size(); ++i) {
    bool digits = true;
    for (size_t k = i; k < i + 6 && digits; ++k) digits = IsDigit(body[k]);
    if (!digits) continue;
    if (i > 0 && IsWordByte(body[i - 1])) continue;
    if (i + 6 < body.size() && IsWordByte(body[i + 6])) continue;
    return std::string(body.substr(i, 6));
  }
  return std::nullopt;
}

void Check(const brimwell::cmd::mailhogList& list) {
  for (const brimwell::cmd::mailhogItem& item : list.Items) {
    const auto found = brimwell::cmd::codeIn(brimwell::cmd::searchTexts(item));
    if (auto scanned = ScanBody(item.Content.Body); scanned && found != scanned) std::abort();
    if (found && (found->size() != 6 || !ScanBody(*found))) std::abort();
  }
}

}  // namespace

// The first byte picks the form: odd, the rest is one mail body as raw bytes
// (not necessarily UTF-8); even, the rest is a whole search answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimwell::cmd;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    mailhogList list;
    list.Items.emplace_back().Content.Body = std::string(rest);
    Check(list);
    // A lone body without encoding headers is searched only as it came.
    if (codeIn(searchTexts(list.Items.front())) != ScanBody(rest)) std::abort();
    return 0;
  }
  auto list = decodeMailhogList(rest);
  if (list.ok()) {
    Check(*list);
  } else {
    (void)list.error().Message();
  }
  return 0;
}
