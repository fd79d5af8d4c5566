#include "internal/library/text/mask.hpp"

#include <algorithm>

#include "internal/library/format/format.hpp"
#include "internal/library/text/secret_forms.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::text {
namespace {

// The length of the UTF-8 character that starts with `lead` (1 for a byte
// that starts none).
size_t characterLength(unsigned char lead) {
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

// `secret` and, when what is left is long enough, `secret` without its
// first or its last character: a peer that cuts a value short still shows
// all but a character of it.
std::vector<std::string> withCutShort(const std::string& secret, size_t shortest) {
  std::vector<std::string> out{secret};
  const size_t first = characterLength(static_cast<unsigned char>(secret.front()));
  size_t last = 1;
  while (last < secret.size() && (static_cast<unsigned char>(secret[secret.size() - last]) >> 6) == 0x2) ++last;
  if (secret.size() - first >= shortest) out.push_back(secret.substr(first));
  if (secret.size() - last >= shortest) out.push_back(secret.substr(0, secret.size() - last));
  return out;
}

// The forms of `secrets` that Mask looks for, lower-cased, each once,
// longest first.
template <typename Secrets>
std::vector<std::string> formsOf(const Secrets& secrets) {
  std::vector<std::string> forms;
  for (const auto& [secret, shortest] : secrets) {
    if (secret.empty() || secret.size() < shortest) continue;
    for (const std::string& piece : withCutShort(secret, shortest)) {
      for (const std::string& form : SecretForms(piece)) {
        if (form.size() >= shortest) forms.push_back(ToLower(form));
      }
    }
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// `folded` without its line breaks: CR and LF, the blanks and tabs that
// follow them (a folded line goes on), and an "=" right before them (a
// quoted-printable soft break). at[i] is the index in `folded` of the i-th
// byte kept.
struct Joined {
  std::string text;
  std::vector<size_t> at;
};

Joined joinedLines(const std::string& folded) {
  Joined joined;
  joined.text.reserve(folded.size());
  joined.at.reserve(folded.size());
  bool afterBreak = false;
  for (size_t i = 0; i < folded.size(); ++i) {
    const char ch = folded[i];
    if (ch == '\r' || ch == '\n') {
      afterBreak = true;
      continue;
    }
    if (afterBreak && (ch == ' ' || ch == '\t')) continue;
    afterBreak = false;
    if (ch == '=' && i + 1 < folded.size() && (folded[i + 1] == '\r' || folded[i + 1] == '\n')) continue;
    joined.text.push_back(ch);
    joined.at.push_back(i);
  }
  return joined;
}

// Marks in `covered` every occurrence of `form` in `text`, whose byte i
// stands at map(i) of the original.
template <typename Map>
void cover(const std::string& text, const std::string& form, Map map, std::vector<bool>& covered, size_t size) {
  for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
    if (covered.empty()) covered.assign(size, false);
    const size_t first = map(at), last = map(at + form.size() - 1);
    for (size_t i = first; i <= last; ++i) covered[i] = true;
  }
}

}  // namespace

Masker::Masker(const std::vector<std::string>& secrets, size_t shortest) { *this = Masker().With(secrets, shortest); }

Masker::Masker(State state) : state_(std::make_shared<const State>(std::move(state))) {}

Masker Masker::With(const std::vector<std::string>& more, size_t shortest) const {
  State state;
  if (state_) state = *state_;
  for (const std::string& secret : more) state.secrets.push_back({secret, shortest});
  state.forms = formsOf(state.secrets);
  return Masker(std::move(state));
}

Masker Masker::Keeping(const std::vector<std::string>& words) const {
  State state = state_ ? *state_ : State{};
  state.kept.insert(state.kept.end(), words.begin(), words.end());
  return Masker(std::move(state));
}

std::string Masker::Mask(std::string_view text) const {
  if (empty() || text.empty()) return std::string(text);
  const std::string folded = ToLower(text);
  std::vector<bool> covered;
  const bool breaks = folded.find_first_of("\r\n") != std::string::npos;
  if (!breaks) {
    for (const std::string& form : state_->forms) cover(folded, form, [](size_t i) { return i; }, covered, text.size());
  } else {
    const Joined joined = joinedLines(folded);
    for (const std::string& form : state_->forms) {
      cover(joined.text, form, [&joined](size_t i) { return joined.at[i]; }, covered, text.size());
      // A secret that holds a line break itself.
      if (form.find_first_of("\r\n") != std::string::npos) {
        cover(folded, form, [](size_t i) { return i; }, covered, text.size());
      }
    }
  }
  if (covered.empty()) return std::string(text);
  for (const std::string& word : state_->kept) {
    if (word.empty()) continue;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + word.size()), false);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(kSecretMask);
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

errors::Error Masker::MaskError(const errors::Error& err) const {
  if (!err || empty()) return err;
  std::string message = Mask(err.Message());
  if (message == err.Message()) return err;
  return errors::Wrap(std::move(message), err);
}

std::string ShortSecretWarning(std::string_view option, std::string_view secret) {
  if (secret.empty() || secret.size() >= kShortestMaskedSecret) return {};
  return format::Sprintf("%s of fewer than %d bytes cannot be masked in peers' answers", option,
                         kShortestMaskedSecret);
}

}  // namespace brimwell::text
