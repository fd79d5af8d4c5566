// Masking known secrets out of text that is about to be shown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/errors.hpp"

namespace brimwell::text {

// What stands in a message where a secret was.
inline constexpr std::string_view kSecretMask = "******";

// A run's secrets, to be masked out of any text before it is shown. Each
// secret is found as written and in the forms in which a peer that quotes it
// back would write it: inside a JSON string (escaped; also with non-ASCII
// characters as \u escapes, with "/" as "\/", and with "$" and "`" as \u
// escapes as the log lines write them), percent-encoded (also with "+" for
// a blank), and with its control characters escaped as messages escape them
// (format::EscapeControls). Matching ignores the case of ASCII letters.
// Every run of text covered by one or more overlapping occurrences becomes
// one kSecretMask, so no piece of a secret is left beside the mask. Empty
// secrets are skipped. Copies are cheap and share the forms; a Masker is
// immutable and safe to use from several threads at once.
class Masker {
 public:
  // Masks nothing.
  Masker() = default;
  explicit Masker(const std::vector<std::string>& secrets);

  // A masker for these secrets and `more`.
  Masker With(const std::vector<std::string>& more) const;

  // `text` with the secrets masked.
  std::string Mask(std::string_view text) const;

  // `err` itself when its message holds no secret; otherwise an error with
  // the masked message that wraps `err`, so that errors::Is and errors::As
  // still see what it wraps.
  errors::Error MaskError(const errors::Error& err) const;

  // True when there is nothing to mask.
  bool empty() const { return state_ == nullptr || state_->forms.empty(); }

 private:
  struct State {
    std::vector<std::string> secrets;  // as given, for With
    std::vector<std::string> forms;    // lower-cased, distinct, longest first
  };
  std::shared_ptr<const State> state_;
};

}  // namespace brimwell::text
