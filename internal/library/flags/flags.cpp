/*
 * Turns command-line arguments into typed values, written straight through pointers to the
 * caller's variables. The definers append to one list of options; Parse looks each option up in
 * that list and hands its text to Set, which picks the conversion by the holder's type. Integers
 * go through ParseInt for sign and range and ParseMagnitude for base and digits. An option must be
 * defined before Parse or NoDefault names it, since both search the list as it stands.
 */
#include "internal/library/flags/flags.hpp"

#include <algorithm>
#include <limits>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::flags {

const errors::Error ErrHelp = errors::New("help requested");

namespace {

const errors::Error kSyntaxError = errors::New("parse error");
const errors::Error kRangeError = errors::New("value out of range");

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? text::LowerASCII(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    // Counting the prefix as a digit lets "0x_1F" pass, while "_1", "1__2" and "1_" fail.
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (text::IsDigit(c) || (hex && text::HexValue(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with an optional base prefix.
errors::Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return kSyntaxError;
  const std::string_view whole = s;
  unsigned base = 10;
  // A prefix counts only with something after it. "0x" alone falls to the octal branch, where 'x'
  // is too large a digit, and "0" leaves no digits there and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && text::LowerASCII(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && text::LowerASCII(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && text::LowerASCII(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (text::IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (text::LowerASCII(c) >= 'a' && text::LowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(text::LowerASCII(c) - 'a' + 10);
    } else {
      return kSyntaxError;
    }
    if (d >= base) return kSyntaxError;
    // Tests before multiplying, so n * base + d cannot wrap. In base 10, with n =
    // 1844674407370955161, d = 5 gives exactly the 64-bit maximum and passes; d = 6 lowers the
    // quotient by one and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return kRangeError;
    n = n * base + d;
  }
  // The loop skipped underscores without judging them, so their places are checked on the text
  // that still has its prefix.
  if (underscores && !UnderscoresOK(whole)) return kSyntaxError;
  return n;
}

}  // namespace

errors::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return kSyntaxError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only one sign is taken off: "+-5" reaches ParseMagnitude as "-5" and is a syntax error, as is
  // a sign alone.
  auto magnitude = ParseMagnitude(s);
  if (!magnitude.ok()) return magnitude.error();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const uint64_t u = *magnitude;
  if (!negative && u >= kLimit) return kRangeError;
  if (negative && u > kLimit) return kRangeError;
  // The negative side reaches one further, to 2^63. That magnitude has no positive int64_t to
  // negate, so the minimum is returned directly.
  if (negative) return u == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  return static_cast<int64_t>(u);
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

void FlagSet::String(std::string& holder, std::string name, std::string def, std::string usage) {
  // Quoted before `def` is moved from. The quotes also keep an empty default visible in the
  // listing, where empty text means hidden.
  std::string shown = format::Quote(def);
  holder = std::move(def);
  flags_.push_back({std::move(name), std::move(usage), &holder, std::move(shown), {}});
}

void FlagSet::SecretString(std::string& holder, std::string name, std::string def, std::string usage) {
  holder = std::move(def);
  flags_.push_back({std::move(name), std::move(usage), &holder, {}, {}});
}

void FlagSet::Int64(int64_t& holder, std::string name, int64_t def, std::string usage) {
  holder = def;
  flags_.push_back({std::move(name), std::move(usage), &holder, std::to_string(def), {}});
}

void FlagSet::Bool(bool& holder, std::string name, bool def, std::string usage) {
  holder = def;
  flags_.push_back({std::move(name), std::move(usage), &holder, def ? "true" : "false", {}});
}

// The pointer goes into flags_, so defining another option may invalidate it. Among equal names
// the first defined is found.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Const because it changes the bound variable, not the set. A value that fails to parse leaves
// that variable untouched.
errors::Error FlagSet::Set(const Flag& flag, std::string_view value) const {
  if (auto* text = std::get_if<std::string*>(&flag.holder)) {
    (*text)->assign(value);
    return {};
  }
  if (auto* number = std::get_if<int64_t*>(&flag.holder)) {
    auto parsed = ParseInt(value);
    if (!parsed.ok()) {
      return format::Errorf("invalid value %q for option -%s: %s", value, flag.name, parsed.error());
    }
    **number = *parsed;
    return {};
  }
  auto parsed = ParseBool(value);
  if (!parsed) return format::Errorf("invalid boolean value %q for option -%s: parse error", value, flag.name);
  *std::get<bool*>(flag.holder) = *parsed;
  return {};
}

void FlagSet::NoDefault(std::string_view name, std::string why) {
  for (Flag& f : flags_) {
    if (f.name == name) f.noDefault = std::move(why);
  }
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

errors::Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the record of given options is reset; holders keep what an earlier Parse stored, not
  // their defaults.
  given_.clear();
  size_t i = 0;
  auto stop = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(from, args.size())), args.end());
    return errors::Error{};
  };
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return stop(i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return stop(i + 1);  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return format::Errorf("bad option syntax: %s", arg);
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-base=a=b" gives "a=b". "-base=" gives an empty value, which is
    // distinct from no value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    ++i;
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only after the lookup fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") return ErrHelp;
      return format::Errorf("option provided but not defined: -%s", name);
    }
    // Must come before the step that takes the next argument: in "-dry-run false" the option
    // becomes true, and "false" then ends the parsing.
    if (std::holds_alternative<bool*>(flag->holder)) {
      if (errors::Error err = Set(*flag, value.value_or("true"))) return err;
      given_.push_back(flag->name);
      continue;
    }
    if (!value) {
      if (i >= args.size()) return format::Errorf("option needs a value: -%s", name);
      // Taken whatever it looks like, even "--" or another option's name: "-base -x" stores "-x".
      value = args[i++];
    }
    if (errors::Error err = Set(*flag, *value)) return err;
    given_.push_back(flag->name);
  }
  return stop(i);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    std::string head = "  -" + f.name;
    if (std::holds_alternative<std::string*>(f.holder)) head += " string";
    if (std::holds_alternative<int64_t*>(f.holder)) head += " int";
    out += head + "\n      " + f.usage;
    // A reason set by NoDefault wins over the default text, and shows for a secret option too.
    if (!f.noDefault.empty()) {
      out += " (no default: " + f.noDefault + ")";
    } else if (!f.defaultText.empty()) {
      out += " (default " + f.defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace brimwell::flags
