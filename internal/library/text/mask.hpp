// Masking known secrets out of text that is about to be shown.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/errors.hpp"

namespace brimwell::text {

// What stands in a message where a secret was.
inline constexpr std::string_view kSecretMask = "******";

// The shortest secret a Masker masks by default. A shorter one would turn
// up inside ordinary words ("a", "http", "5"): masking it would garble the
// text around it and, by where the masks fall, hint at the secret.
inline constexpr size_t kShortestMaskedSecret = 8;

// A run's secrets, to be masked out of any text before it is shown. Each
// secret is found in every form of SecretForms (secret_forms.hpp), cut one
// character short at either end too, and also where a line break (CR, LF,
// the blanks that continue a folded line, a quoted-printable soft break "=")
// stands anywhere inside it. Matching ignores the case of ASCII letters.
// Every run of text covered by one or more overlapping occurrences becomes
// one kSecretMask, so no piece of a secret is left beside the mask.
// Secrets shorter than the masker's shortest (bytes) are not masked at all,
// nor are the pieces cut short below it; empty ones are skipped. Copies are
// cheap and share the forms; a Masker is immutable and safe to use from
// several threads at once.
class Masker {
 public:
  // Masks nothing.
  Masker() = default;
  explicit Masker(const std::vector<std::string>& secrets, size_t shortest = kShortestMaskedSecret);

  // A masker for these secrets and `more`, the shortest of `more` being
  // `shortest` (a one-time code of six digits is masked where it comes
  // from outside, though six bytes would not do for the run's secrets).
  Masker With(const std::vector<std::string>& more, size_t shortest = kShortestMaskedSecret) const;

  // A masker that leaves `words` alone wherever they stand in a text (the
  // tool's own words, such as its progress prefix): only the part of an
  // occurrence of a secret outside them is masked.
  Masker Keeping(const std::vector<std::string>& words) const;

  // `text` with the secrets masked.
  std::string Mask(std::string_view text) const;

  // `err` itself when its message holds no secret; otherwise an error with
  // the masked message that wraps `err`, so that errors::Is and errors::As
  // still see what it wraps.
  errors::Error MaskError(const errors::Error& err) const;

  // True when there is nothing to mask.
  bool empty() const { return state_ == nullptr || state_->forms.empty(); }

 private:
  struct Secret {
    std::string text;
    size_t shortest;  // masked only when at least this long, and cut short no further
  };
  struct State {
    std::vector<Secret> secrets;     // as given, for With
    std::vector<std::string> forms;  // lower-cased, distinct, longest first
    std::vector<std::string> kept;   // Keeping's words, as given
  };
  explicit Masker(State state);
  std::shared_ptr<const State> state_;
};

// The warning for a secret too short for a Masker ("-password of fewer than
// 8 bytes cannot be masked in peers' answers"), `option` naming it; empty
// when `secret` is empty or long enough.
std::string ShortSecretWarning(std::string_view option, std::string_view secret);

}  // namespace brimwell::text
