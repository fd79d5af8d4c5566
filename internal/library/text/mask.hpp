// Masking known secrets out of text that is about to be shown.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/text/text.hpp"

namespace brimwell::text {

// `text` with every occurrence of each of `secrets` replaced by `mask`. The
// match ignores the case of ASCII letters, since a peer may echo a text in
// another case (host names come back in lower case). Longer secrets go
// first, so that a secret holding a shorter one is masked whole; empty ones
// are skipped.
inline std::string MaskFold(std::string_view text, std::vector<std::string> secrets, std::string_view mask) {
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string lowered = ToLower(secret);
    std::string folded = ToLower(out);
    for (size_t at = folded.find(lowered); at != std::string::npos; at = folded.find(lowered, at + mask.size())) {
      out.replace(at, secret.size(), mask);
      folded.replace(at, secret.size(), mask);
    }
  }
  return out;
}

}  // namespace brimwell::text
