#include "internal/library/jsonrecord/json_shape.hpp"

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::jsonrecord {

const errors::Error ErrTooManyValues =
    format::Errorf("JSON answer holds more than %d values that are read", kMaxKeptValues);

namespace {

// One pass over the text (RFC 8259 grammar) that writes out what the shape
// reads. A value read as it stands is copied whole and left for the decoder
// to judge; a value that is left out is only checked for syntax.
class Projector {
 public:
  explicit Projector(std::string_view in) : in_(in) {}

  // Succeeds only when a single value fills the text apart from surrounding blanks; anything after
  // it is a failure. On false, out may hold a partial result.
  bool run(const Shape& shape, Projection& out) {
    out_ = &out;
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte order mark, which the decoder skips too
    skipSpace();
    if (!value(&shape)) return false;
    skipSpace();
    return pos_ == in_.size();
  }

  size_t pos() const { return pos_; }
  bool tooMany() const { return kept_ > kMaxKeptValues; }

 private:
  // The value at pos_, read as `shape`; nullptr: left out.
  bool value(const Shape* shape) {
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (shape == nullptr) return skipValue();
    if (++kept_ > kMaxKeptValues) return false;
    switch (shape->kind) {
      case Shape::Kind::kValue:
        // A container read as a value is the wrong type whatever it holds.
        if (c == '[') return emptyInstead("[]");
        if (c == '{') return emptyInstead("{}");
        return copyValue();
      case Shape::Kind::kRaw: {
        const size_t start = pos_;
        if (!skipValue()) return false;
        out_->raw.assign(in_.substr(start, pos_ - start));
        out_->json.append("null");
        return true;
      }
      case Shape::Kind::kRecord:
        if (c == '{') return record(*shape);
        if (c == '[') return emptyInstead("[]");
        return copyValue();
      case Shape::Kind::kList:
        if (c == '[') return list(*shape->element);
        if (c == '{') return emptyInstead("{}");
        return copyValue();
    }
    return false;
  }

  bool record(const Shape& shape) {
    ++pos_;  // '{'
    out_->json.push_back('{');
    bool first = true;
    skipSpace();
    if (peek('}')) return close('}');
    for (;;) {
      const size_t keyStart = pos_;
      std::string key;
      if (!string(&key)) return false;
      // The key is copied as spelled, escapes included, while the lookup uses its decoded form;
      // the decoder later decodes the copy to the same name.
      const std::string_view keyText = in_.substr(keyStart, pos_ - keyStart);
      skipSpace();
      if (!peek(':')) return false;
      ++pos_;
      skipSpace();
      const Shape* member = find(shape, key);
      if (member != nullptr) {
        // The comma depends on members written, not members read: {"x":1,"code":2} with only code
        // in the shape gives {"code":2}.
        if (!first) out_->json.push_back(',');
        first = false;
        out_->json.append(keyText).push_back(':');
      }
      if (!value(member)) return false;
      skipSpace();
      if (peek('}')) return close('}');
      if (!peek(',')) return false;
      ++pos_;
      skipSpace();
    }
  }

  // Unlike members, elements are never left out, so a comma goes before each one but the first.
  // After a trailing comma the closing bracket is read as a value, which fails.
  bool list(const Shape& element) {
    ++pos_;  // '['
    out_->json.push_back('[');
    skipSpace();
    if (peek(']')) return close(']');
    for (bool first = true;; first = false) {
      if (!first) out_->json.push_back(',');
      if (!value(&element)) return false;
      skipSpace();
      if (peek(']')) return close(']');
      if (!peek(',')) return false;
      ++pos_;
      skipSpace();
    }
  }

  bool close(char c) {
    ++pos_;
    out_->json.push_back(c);
    return true;
  }

  bool emptyInstead(const char* empty) {
    if (!skipValue()) return false;
    out_->json.append(empty);
    return true;
  }

  bool copyValue() {
    const size_t start = pos_;
    if (!skipValue()) return false;
    out_->json.append(in_.substr(start, pos_ - start));
    return true;
  }

  // A null result means the shape does not list the name, and value() then only checks the syntax
  // of what follows.
  static const Shape* find(const Shape& shape, const std::string& key) {
    for (const auto& [name, member] : shape.members) {
      if (name == key) return member;
    }
    return nullptr;
  }

  bool skipValue() {
    if (pos_ >= in_.size()) return false;
    // Counts only nesting inside skipped or copied values; record() and list() recurse without it
    // and rely on the check in project(). Returning with the count raised does no harm, since a
    // false ends the whole run.
    if (++depth_ > kMaxDepth) return false;
    bool ok = false;
    switch (in_[pos_]) {
      case '{': ok = skipContainer('}', true); break;
      case '[': ok = skipContainer(']', false); break;
      case '"': ok = string(nullptr); break;
      case 't': ok = literal("true"); break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      // Any other character lands here; number() refuses it unless it is a minus sign or a digit.
      default: ok = number();
    }
    --depth_;
    return ok;
  }

  bool skipContainer(char end, bool object) {
    ++pos_;
    skipSpace();
    if (peek(end)) return ++pos_, true;
    for (;;) {
      if (object) {
        if (!string(nullptr)) return false;
        skipSpace();
        if (!peek(':')) return false;
        ++pos_;
        skipSpace();
      }
      if (!skipValue()) return false;
      skipSpace();
      if (peek(end)) return ++pos_, true;
      if (!peek(',')) return false;
      ++pos_;
      skipSpace();
    }
  }

  // A string token. With `decoded`, its value as far as member names need
  // it: ASCII escapes decoded, every other escaped character shown as a byte
  // (0xFF) that no member name holds.
  bool string(std::string* decoded) {
    if (!peek('"')) return false;
    ++pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '"') return true;
      // Control characters must be escaped inside a string. The cast matters where char is signed:
      // UTF-8 bytes from 0x80 up would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (decoded) decoded->push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      if (e == 'u') {
        if (pos_ + 4 > in_.size()) return false;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = text::HexValue(in_[pos_ + i]);
          if (digit < 0) return false;
          // Builds the code from four hex digits: 0064 gives 6 * 16 + 4 = 100, the letter d.
          v = v * 16 + digit;
        }
        pos_ += 4;
        if (decoded) decoded->push_back(v < 0x80 ? static_cast<char>(v) : '\xFF');
        continue;
      }
      // The two strings run in parallel: n is at index 5 of the first and the newline at index 5
      // of the second. Both must keep the same order.
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      const size_t which = kSimple.find(e);
      if (which == std::string_view::npos) return false;
      if (decoded) decoded->push_back(kMeaning[which]);
    }
    return false;
  }

  // Does not look at what follows the word: "truex" passes here and fails in the caller, which
  // expects a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    if (peek('-')) ++pos_;
    // A leading zero stands alone: for 01 the scan stops after the 0, and the caller refuses the
    // 1.
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < in_.size() && text::IsDigit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  // False at the end of the text, so callers need no bounds check of their own.
  bool peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Recursion guard; project() has already refused deeper text. A scalar
  // inside kMaxNesting containers stands one level deeper than they do.
  static constexpr int kMaxDepth = kMaxNesting + 1;

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  size_t kept_ = 0;  // values written out
  Projection* out_ = nullptr;
};

// The decoder's own message for text that is not JSON: such text fails with
// the message a whole-document decode gives.
std::string syntaxError(std::string_view text, size_t at) {
  try {
    [[maybe_unused]] auto accepted = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return decoderMessage(e);
  }
  // Reached only when the decoder accepts text that the projector refused; the position is then
  // all there is to report.
  return format::Sprintf("syntax error at byte %d", at);
}

// True when arrays and objects in `text` nest deeper than kMaxNesting,
// brackets inside strings not counted.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      // Both kinds of bracket share one count; a mismatched pair is left for the projector to
      // refuse.
      --depth;
    }
  }
  return false;
}

}  // namespace

// Drops the bracketed tag that nlohmann's messages begin with: "[json.exception.parse_error.101]
// parse error ..." becomes "parse error ...". A message without such a tag is returned whole.
std::string decoderMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

errors::Result<Projection> project(std::string_view text, const Shape& shape) {
  if (nestedTooDeep(text)) return format::Errorf("JSON nested deeper than %d levels", kMaxNesting);
  Projection out;
  out.json.reserve(text.size());
  Projector p(text);
  if (!p.run(shape, out)) {
    if (p.tooMany()) return ErrTooManyValues;
    return errors::New(syntaxError(text, p.pos()));
  }
  return out;
}

}  // namespace brimwell::jsonrecord
