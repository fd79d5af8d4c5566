/*
 * Turns a mail into the texts to be searched: its body as it came, then decoded forms. A mail
 * without parts is decoded from its own body and headers; otherwise its nested parts are
 * flattened, put in reading order and each decoded by its own headers.
 */
#include "internal/command/mailbox/mail_text.hpp"

#include <algorithm>
#include <string>

#include "internal/library/text/base64.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::TrimSpace(s, " \t")); }

// The media type of a part, "text/plain" when it names none (the default
// of a mail part).
std::string mediaType(const mailhogHeaders& headers) {
  if (headers.ContentType.empty()) return "text/plain";
  const std::string& v = headers.ContentType.front();
  // Parameters are cut off, so "Text/HTML; charset=utf-8" gives "text/html". Without a ";" find
  // returns npos and substr keeps the whole value.
  return lowerTrimmed(std::string_view(v).substr(0, v.find(';')));
}

// How early a reader looks at a part: plain text, other text, the rest.
int readingRank(const mailhogPart& part) {
  const std::string type = mediaType(part.Headers);
  if (type == "text/plain" || type.empty()) return 0;
  if (type.starts_with("text/")) return 1;
  return 2;
}

// The parts that hold content, parts of parts in their place.
void leafParts(const std::vector<mailhogPart>& parts, std::vector<const mailhogPart*>& out) {
  for (const mailhogPart& part : parts) {
    if (part.MIME.Parts.empty()) {
      out.push_back(&part);
    } else {
      leafParts(part.MIME.Parts, out);
    }
  }
}

}  // namespace

std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    // Two hex digits make one byte: "=3D" is 3 * 16 + 13 = 61, which is "=".
    if (i + 2 < text.size() && text::HexValue(text[i + 1]) >= 0 && text::HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::HexValue(text[i + 1]) * 16 + text::HexValue(text[i + 2])));
      i += 2;
      continue;
    }
    // A soft line break: "=", maybe blanks, then the line's end.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // i is left on the last character of the line end, and the loop's own step moves past it, so
    // the lines are joined.
    if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') {
      i = j + 1;
    } else if (j < text.size() && text[j] == '\n') {
      i = j;
    } else if (j == text.size()) {
      i = j;
    } else {
      // Neither an escape nor a line break: the "=" is kept and the text after it is read as
      // usual.
      out.push_back(c);
    }
  }
  return out;
}

std::string decodeBody(std::string_view body, const mailhogHeaders& headers) {
  if (headers.ContentTransferEncoding.empty()) return std::string(body);
  const std::string encoding = lowerTrimmed(headers.ContentTransferEncoding.front());
  if (encoding == "base64") return text::DecodeBase64(body);
  if (encoding == "quoted-printable") return decodeQuotedPrintable(body);
  // Any other encoding, such as 7bit, leaves the body as it is.
  return std::string(body);
}

std::vector<std::string> decodedTexts(const mailhogItem& item) {
  std::vector<std::string> texts;
  if (item.MIME.Parts.empty()) {
    std::string text = decodeBody(item.Content.Body, item.Content.Headers);
    // An unchanged text is left out because searchTexts already holds the raw body.
    if (text != item.Content.Body) texts.push_back(std::move(text));
    return texts;
  }
  std::vector<const mailhogPart*> parts;
  leafParts(item.MIME.Parts, parts);
  // Stable, so parts of equal rank keep the order they have in the mail. The pointers refer into
  // item, which must stay unchanged meanwhile.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const mailhogPart* a, const mailhogPart* b) { return readingRank(*a) < readingRank(*b); });
  for (const mailhogPart* part : parts) texts.push_back(decodeBody(part->Body, part->Headers));
  return texts;
}

std::vector<std::string> searchTexts(const mailhogItem& item) {
  // The raw body goes first, ahead of every decoded text.
  std::vector<std::string> texts{item.Content.Body};
  for (std::string& text : decodedTexts(item)) texts.push_back(std::move(text));
  return texts;
}

}  // namespace brimwell::cmd
