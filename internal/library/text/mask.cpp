#include "internal/library/text/mask.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/text/json.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::text {
namespace {

// `secret` as the content of a JSON string, without the quotes.
std::string jsonContent(const std::string& secret, bool asciiOnly) {
  const nlohmann::json value = secret;
  std::string quoted = value.dump(-1, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// `secret` percent-encoded: every byte but the unreserved ones of RFC 3986
// as %XX; with `plusForBlank`, a blank as "+" (form encoding).
std::string percentEncoded(std::string_view secret, bool plusForBlank) {
  std::string out;
  for (const char ch : secret) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || IsDigit(ch) || ch == '-' || ch == '_' || ch == '.' ||
        ch == '~') {
      out.push_back(ch);
    } else if (ch == ' ' && plusForBlank) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[u >> 4]);
      out.push_back(kUpperHexDigits[u & 0xf]);
    }
  }
  return out;
}

// The forms of `secrets` that Mask looks for, lower-cased, each once,
// longest first.
std::vector<std::string> formsOf(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string json = jsonContent(secret, false);
    const std::string ascii = jsonContent(secret, true);
    // Some encoders write "/" as "\/" too, with non-ASCII characters as \u escapes or not.
    auto slashed = [](std::string text) {
      for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, 1, '\\');
      return text;
    };
    // The log lines' JSON also writes "$" and "`" as \u escapes.
    std::string logged;
    for (const char ch : json) {
      logged.append(ch == '$' ? "\\u0024" : ch == '`' ? "\\u0060" : std::string(1, ch));
    }
    for (std::string form : {secret, json, ascii, slashed(json), slashed(ascii), logged, percentEncoded(secret, false),
                             percentEncoded(secret, true), format::EscapeControls(secret)}) {
      forms.push_back(ToLower(form));
    }
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

}  // namespace

Masker::Masker(const std::vector<std::string>& secrets) {
  State state{secrets, formsOf(secrets)};
  if (!state.forms.empty()) state_ = std::make_shared<const State>(std::move(state));
}

Masker Masker::With(const std::vector<std::string>& more) const {
  std::vector<std::string> all = state_ ? state_->secrets : std::vector<std::string>{};
  all.insert(all.end(), more.begin(), more.end());
  return Masker(all);
}

std::string Masker::Mask(std::string_view text) const {
  if (empty() || text.empty()) return std::string(text);
  const std::string folded = ToLower(text);
  std::vector<bool> covered;
  for (const std::string& form : state_->forms) {
    size_t coveredTo = 0;  // this form's occurrences cover [.., coveredTo) already
    for (size_t at = folded.find(form); at != std::string::npos; at = folded.find(form, at + 1)) {
      if (covered.empty()) covered.assign(text.size(), false);
      const size_t end = at + form.size();
      for (size_t i = std::max(at, coveredTo); i < end; ++i) covered[i] = true;
      coveredTo = end;
    }
  }
  if (covered.empty()) return std::string(text);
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

}  // namespace brimwell::text
