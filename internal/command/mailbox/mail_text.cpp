#include "internal/command/mailbox/mail_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/library/owner/owner.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::cmd {
namespace {

bool isBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerTrimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
  return text::ToLower(s);
}

// The media type of a part, "text/plain" when it names none (the default
// of a mail part).
std::string mediaType(const mailhogHeaders& headers) {
  if (headers.ContentType.empty()) return "text/plain";
  const std::string& v = headers.ContentType.front();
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

std::string decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(clean), isBase64Char);

  owner::Owner<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return {};
  EVP_DecodeInit(ctx.get());
  std::string out;
  constexpr size_t kChunk = 48 * 1024;
  std::string buf(kChunk + 128, '\0');  // room for a chunk's bytes and what the decoder held back
  auto* to = reinterpret_cast<unsigned char*>(buf.data());
  for (size_t at = 0; at < clean.size(); at += kChunk) {
    const std::string_view piece = std::string_view(clean).substr(at, kChunk);
    int n = 0;
    const int rc = EVP_DecodeUpdate(ctx.get(), to, &n, reinterpret_cast<const unsigned char*>(piece.data()),
                                    static_cast<int>(piece.size()));
    if (rc < 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  int n = 0;
  if (EVP_DecodeFinal(ctx.get(), to, &n) >= 0) out.append(buf.data(), static_cast<size_t>(n));
  return out;
}

std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    if (i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
      continue;
    }
    // A soft line break: "=", maybe blanks, then the line's end.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') {
      i = j + 1;
    } else if (j < text.size() && text[j] == '\n') {
      i = j;
    } else if (j == text.size()) {
      i = j;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string decodeBody(std::string_view body, const mailhogHeaders& headers) {
  if (headers.ContentTransferEncoding.empty()) return std::string(body);
  const std::string encoding = lowerTrimmed(headers.ContentTransferEncoding.front());
  if (encoding == "base64") return decodeBase64(body);
  if (encoding == "quoted-printable") return decodeQuotedPrintable(body);
  return std::string(body);
}

std::vector<std::string> decodedTexts(const mailhogItem& item) {
  std::vector<std::string> texts;
  if (item.MIME.Parts.empty()) {
    std::string text = decodeBody(item.Content.Body, item.Content.Headers);
    if (text != item.Content.Body) texts.push_back(std::move(text));
    return texts;
  }
  std::vector<const mailhogPart*> parts;
  leafParts(item.MIME.Parts, parts);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const mailhogPart* a, const mailhogPart* b) { return readingRank(*a) < readingRank(*b); });
  for (const mailhogPart* part : parts) texts.push_back(decodeBody(part->Body, part->Headers));
  return texts;
}

std::vector<std::string> searchTexts(const mailhogItem& item) {
  std::vector<std::string> texts{item.Content.Body};
  for (std::string& text : decodedTexts(item)) texts.push_back(std::move(text));
  return texts;
}

}  // namespace brimwell::cmd
