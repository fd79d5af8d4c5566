#include "internal/library/text/secret_forms.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/text/base64.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::text {
namespace {

// `secret` as the content of a JSON string, without the quotes.
std::string jsonContent(std::string_view secret, bool asciiOnly) {
  const nlohmann::json value = std::string(secret);
  std::string quoted = value.dump(-1, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string slashed(std::string text) {
  for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, 1, '\\');
  return text;
}

// The log lines' JSON also writes "$" and "`" as \u escapes.
std::string logged(std::string_view json) {
  std::string out;
  for (const char ch : json) out.append(ch == '$' ? "\\u0024" : ch == '`' ? "\\u0060" : std::string(1, ch));
  return out;
}

bool unreserved(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || IsDigit(ch) || ch == '-' || ch == '_' || ch == '.' ||
         ch == '~';
}

void appendEscaped(std::string& out, char lead, unsigned char byte) {
  out.push_back(lead);
  out.push_back(kUpperHexDigits[byte >> 4]);
  out.push_back(kUpperHexDigits[byte & 0xf]);
}

// Percent-encoded: with `all`, every byte as %XX; otherwise the unreserved
// bytes kept and, with `plusForBlank`, a blank as "+" (form encoding).
std::string percentEncoded(std::string_view secret, bool all, bool plusForBlank) {
  std::string out;
  for (const char ch : secret) {
    if (!all && unreserved(ch)) {
      out.push_back(ch);
    } else if (!all && ch == ' ' && plusForBlank) {
      out.push_back('+');
    } else {
      appendEscaped(out, '%', static_cast<unsigned char>(ch));
    }
  }
  return out;
}

// Quoted-printable: with `all`, every byte as =XX; otherwise only "=" and
// the bytes outside printable ASCII.
std::string quotedPrintable(std::string_view secret, bool all) {
  std::string out;
  for (const char ch : secret) {
    const auto u = static_cast<unsigned char>(ch);
    if (!all && u >= 32 && u < 127 && ch != '=') {
      out.push_back(ch);
    } else {
      appendEscaped(out, '=', u);
    }
  }
  return out;
}

std::string hex(std::string_view secret) {
  std::string out;
  for (const char ch : secret) {
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(kLowerHexDigits[u >> 4]);
    out.push_back(kLowerHexDigits[u & 0xf]);
  }
  return out;
}

std::string urlSafe(std::string base64) {
  for (char& ch : base64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return base64;
}

// The base64 characters that only `secret`'s bits make when it stands
// `offset` bytes into a longer encoded text.
std::string base64Core(std::string_view secret, size_t offset) {
  const std::string encoded = EncodeBase64(std::string(offset, '\0') + std::string(secret) + std::string(2, '\0'));
  const size_t firstBit = 8 * offset, endBit = 8 * (offset + secret.size());
  const size_t first = (firstBit + 5) / 6, end = endBit / 6;
  return first < end ? encoded.substr(first, end - first) : std::string();
}

// The code points of `text`, or nullopt when it is not UTF-8.
std::optional<std::u32string> codePoints(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::u16string utf16(const std::u32string& points) {
  std::u16string out;
  for (char32_t cp : points) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    }
  }
  return out;
}

// `value` in lower-case hexadecimal digits, at least `width` of them.
std::string hexDigits(uint32_t value, size_t width) {
  std::string digits;
  for (; value != 0 || digits.size() < width; value >>= 4) digits.insert(digits.begin(), kLowerHexDigits[value & 0xf]);
  return digits;
}

// The forms that read characters: every one a \u escape or an entity, and
// UTF-16.
void appendCharacterForms(const std::u32string& points, std::vector<std::string>& forms) {
  std::string escapes, little, big;
  for (const char16_t unit : utf16(points)) {
    escapes += "\\u" + hexDigits(unit, 4);
    little.push_back(static_cast<char>(unit & 0xff));
    little.push_back(static_cast<char>(unit >> 8));
    big.push_back(static_cast<char>(unit >> 8));
    big.push_back(static_cast<char>(unit & 0xff));
  }
  std::string decimal, hexadecimal;
  for (const char32_t cp : points) {
    decimal += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
    hexadecimal += "&#x" + hexDigits(cp, 1) + ";";
  }
  forms.push_back(std::move(escapes));
  forms.push_back(std::move(little));
  forms.push_back(std::move(big));
  forms.push_back(std::move(decimal));
  forms.push_back(std::move(hexadecimal));
}

std::string htmlEscaped(std::string_view secret) {
  std::string out;
  for (const char ch : secret) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.empty()) return forms;
  const std::string json = jsonContent(secret, false);
  const std::string ascii = jsonContent(secret, true);
  const std::string base64 = EncodeBase64(secret);
  forms = {std::string(secret),
           json,
           ascii,
           slashed(json),
           slashed(ascii),
           logged(json),
           percentEncoded(secret, false, false),
           percentEncoded(secret, false, true),
           percentEncoded(secret, true, false),
           base64,
           urlSafe(base64),
           hex(secret),
           quotedPrintable(secret, false),
           quotedPrintable(secret, true),
           htmlEscaped(secret),
           format::EscapeControls(secret)};
  for (size_t offset = 0; offset < 3; ++offset) {
    std::string core = base64Core(secret, offset);
    if (core.empty()) continue;
    forms.push_back(urlSafe(core));
    forms.push_back(std::move(core));
  }
  if (std::optional<std::u32string> points = codePoints(secret)) appendCharacterForms(*points, forms);
  return forms;
}

}  // namespace brimwell::text
