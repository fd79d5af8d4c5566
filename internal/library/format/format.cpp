/*
 * Expands printf-like formats and renders text and durations for messages. Expand walks the format
 * once, hands each value to AppendVerb, and returns both the text and the first error given to %w;
 * SprintfArgs keeps just the text, while ErrorfArgs turns the pair into an error. Misuse is
 * written into the output rather than reported. Quote, EscapeControls and Printable share one
 * escaping loop that decodes UTF-8 rune by rune and differ in quote handling and byte limit.
 */
#include "internal/library/format/format.hpp"

#include <charconv>
#include <cstdio>

#include "internal/library/text/text.hpp"

namespace brimwell::format {
namespace {

void AppendBadVerb(std::string& out, char verb, const Arg& arg);

void AppendDefault(std::string& out, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kText: out.append(arg.text()); break;
    case Arg::Kind::kSigned: out.append(std::to_string(arg.as_signed())); break;
    case Arg::Kind::kUnsigned: out.append(std::to_string(arg.as_unsigned())); break;
    case Arg::Kind::kBool: out.append(arg.as_signed() ? "true" : "false"); break;
    // An empty error prints as <nil>, so its message is not asked for.
    case Arg::Kind::kError: out.append(arg.error() ? arg.error().Message() : "<nil>"); break;
    case Arg::Kind::kDuration: out.append(Duration(std::chrono::nanoseconds(arg.as_signed()))); break;
    case Arg::Kind::kFloat: {
      char buf[64];
      // Shortest digits that read back as the same double, so 1.25 stays 1.25. to_chars writes no
      // terminator; res.ptr marks the end.
      auto res = std::to_chars(buf, buf + sizeof buf, arg.as_float());
      out.append(buf, res.ptr);
      break;
    }
  }
}

void AppendFloat(std::string& out, double v, int precision) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  // snprintf returns the length the full text would have had, which can exceed the buffer. The
  // clamp keeps the append to the 511 characters really written.
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A case that accepts the value's kind writes it and returns; breaking out of the switch means a
// mismatch and ends in AppendBadVerb. A negative precision means none was given, and only %f looks
// at it.
void AppendVerb(std::string& out, char verb, int precision, const Arg& arg) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
      AppendDefault(out, arg);
      return;
    case 's':
      if (arg.kind() == K::kText || arg.kind() == K::kError || arg.kind() == K::kDuration) {
        AppendDefault(out, arg);
        return;
      }
      break;
    case 'd':
      if (arg.kind() == K::kSigned || arg.kind() == K::kUnsigned) {
        AppendDefault(out, arg);
        return;
      }
      break;
    case 'q':
      if (arg.kind() == K::kText) {
        out.append(Quote(arg.text()));
        return;
      }
      if (arg.kind() == K::kError) {
        out.append(Quote(arg.error().Message()));
        return;
      }
      break;
    case 'w':
      if (arg.kind() == K::kError) {
        AppendDefault(out, arg);
        return;
      }
      break;
    case 'f':
      if (arg.kind() == K::kFloat) {
        AppendFloat(out, arg.as_float(), precision < 0 ? 6 : precision);
        return;
      }
      // Integers are accepted too, but go through double, so magnitudes above 2^53 may lose their
      // low digits.
      if (arg.kind() == K::kSigned || arg.kind() == K::kUnsigned) {
        double v = arg.kind() == K::kSigned ? static_cast<double>(arg.as_signed())
                                            : static_cast<double>(arg.as_unsigned());
        AppendFloat(out, v, precision < 0 ? 6 : precision);
        return;
      }
      break;
    default:
      break;
  }
  AppendBadVerb(out, verb, arg);
}

// Shows the verb together with the value's default form: %d given the text x becomes %!d(x).
void AppendBadVerb(std::string& out, char verb, const Arg& arg) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  AppendDefault(out, arg);
  out.push_back(')');
}

struct Expansion {
  std::string text;
  // Borrowed from the caller's argument, not owned, so it must be used before that error goes
  // away.
  const errors::Error* wrapped = nullptr;
};

Expansion Expand(std::string_view format, std::initializer_list<Arg> args) {
  Expansion result;
  std::string& out = result.text;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    int precision = -1;
    size_t j = i + 1;
    if (format[j] == '.') {
      // A point without digits means precision 0, so %.f rounds to a whole number, unlike %f with
      // its six decimals.
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        precision = precision * 10 + (format[j] - '0');
        ++j;
      }
      if (j >= format.size()) {
        out.append("%!(NOVERB)");
        break;
      }
    }
    char verb = format[j];
    // Moves past the precision digits to the verb, so the loop's increment resumes just after it.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The verb is reported and scanning goes on, so later literal text still appears.
    if (next == args.end()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // Only the first %w holding an error is remembered; later ones still write their message.
    if (verb == 'w' && next->kind() == Arg::Kind::kError && result.wrapped == nullptr) {
      result.wrapped = &next->error();
    }
    AppendVerb(out, verb, precision, *next);
    // A mismatched verb uses up its value as well, which keeps the following verbs paired with
    // their own values.
    ++next;
  }
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out.append(", ");
      AppendDefault(out, *next);
    }
    out.push_back(')');
  }
  return result;
}

// Length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes
// there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  // Smallest code point that needs this many bytes. Anything below it is an overlong form, such as
  // C0 80 for zero, and is rejected at the end.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *rune = cp;
  return len;
}

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
  constexpr const char* kHex = text::kLowerHexDigits;
  out.append(prefix);
  // Goes from the highest hex digit down, keeping leading zeros: value 7 with two digits gives 07.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args) {
  return Expand(format, args).text;
}

errors::Error ErrorfArgs(std::string_view format, std::initializer_list<Arg> args) {
  Expansion e = Expand(format, args);
  // An empty error passed to %w leaves nothing to wrap, so the result is then a plain error whose
  // text contains <nil>.
  if (e.wrapped != nullptr && *e.wrapped) return errors::Wrap(std::move(e.text), *e.wrapped);
  return errors::New(std::move(e.text));
}

namespace {

// C1 controls, the soft hyphen, the line and paragraph separators, the byte
// order mark and the bidirectional-text controls, which could make a line
// show other text than it holds (U+202E turns what follows around).
bool isInvisibleFormat(char32_t r) {
  if (r >= 0x80 && r < 0xA0) return true;
  if (r >= 0x202A && r <= 0x202E) return true;  // embeddings, overrides
  if (r >= 0x2066 && r <= 0x2069) return true;  // isolates
  switch (r) {
    case 0xAD: case 0x061C: case 0x200E: case 0x200F: case 0x2028: case 0x2029: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// Appends the escaped form of the rune of `len` bytes at `text[i]` (len 0: a
// byte that is not UTF-8); quotes and backslashes only when `quoteMarks`.
void AppendEscapedRune(std::string& out, std::string_view text, size_t i, size_t len, char32_t r, bool quoteMarks) {
  if (len == 0) {
    AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    return;
  }
  switch (r) {
    case '"': out.append(quoteMarks ? "\\\"" : "\""); return;
    case '\\': out.append(quoteMarks ? "\\\\" : "\\"); return;
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default:
      if (r < 0x20 || r == 0x7F) {
        AppendHexEscape(out, "\\x", static_cast<unsigned>(r), 2);
      } else if (isInvisibleFormat(r)) {
        // Four digits are enough, since isInvisibleFormat accepts nothing above U+FEFF.
        AppendHexEscape(out, "\\u", static_cast<unsigned>(r), 4);
      } else {
        out.append(text.substr(i, len));
      }
  }
}

// Appends `text` escaped, stopping before the rune whose escape would take
// `out` past `limit` bytes. Returns true when all of `text` went in.
bool AppendEscaped(std::string& out, std::string_view text, bool quoteMarks, size_t limit) {
  std::string rune;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const size_t len = DecodeRune(text, i, &r);
    rune.clear();
    AppendEscapedRune(rune, text, i, len, r, quoteMarks);
    // Compares with the room left instead of adding sizes, which could overflow when the limit is
    // npos. The inner min keeps the subtraction from wrapping if out is already past the limit.
    if (rune.size() > limit - std::min(limit, out.size())) return false;
    out.append(rune);
    // After an invalid byte only that byte is skipped, so a valid character right behind it is
    // still decoded.
    i += len == 0 ? 1 : len;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, true, std::string::npos);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false, std::string::npos);
  return out;
}

std::string Printable(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  if (AppendEscaped(out, text, false, maxBytes)) return out;
  // The suffix comes on top of maxBytes, and its count is the size of the unescaped input.
  return out + Sprintf("… (%d bytes)", text.size());
}

// Fills the buffer from its end towards the front, smallest unit first, with w as the index of the
// first used byte. The longest result, for INT64_MIN, takes 25 of the 32 bytes.
std::string Duration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const bool negative = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  if (negative) u = 0 - u;

  // Writes the fraction v / 10^prec without trailing zeros (and without the
  // point when the fraction is zero); returns v / 10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      // Digits arrive lowest first, so zeros are dropped until the first nonzero one and kept from
      // then on. For 5500000000 and prec 9, eight zeros are skipped, .5 is written and 5 is
      // returned.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  constexpr uint64_t kSecond = 1000000000;
  buf[--w] = 's';
  if (u < kSecond) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, written back to front
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1500 ns prec is 3: frac writes .5 and returns 1, giving 1.5µs. With prec 0 the value
    // passes through unchanged.
    integer(frac(u, prec));
  } else {
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    // Minutes are written once a full minute exists and hours once a full hour does, so inner
    // zeros stay: 3600 seconds give 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace brimwell::format
