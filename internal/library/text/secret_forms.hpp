// The forms in which a peer that quotes a secret back may write it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimwell::text {

// `secret` as written and in the encodings that peers and their logs use:
//   - inside a JSON string: escaped, with non-ASCII characters as \u
//     escapes or not, with "/" as "\/", with "$" and "`" as \u escapes as
//     the log lines write them, and with every character as a \u escape;
//   - percent-encoded: the unreserved bytes of RFC 3986 kept (also with "+"
//     for a blank), or every byte as %XX;
//   - base64 (standard and URL-safe alphabets): on its own, and inside a
//     longer encoded text at each of the three offsets a byte can have (the
//     characters that only the secret's bits make);
//   - hexadecimal;
//   - quoted-printable: the bytes it must encode as =XX, or every byte so;
//   - HTML: every character as a decimal or a hexadecimal numeric entity,
//     or with & < > " ' escaped;
//   - UTF-16, little- and big-endian;
//   - with its control characters escaped as messages escape them
//     (format::EscapeControls).
// Lines broken inside a form are the matcher's concern (Masker). The forms
// that read characters (the \u escapes, the entities, UTF-16) are left out
// for a secret that is not UTF-8. Forms may repeat; none is empty.
std::vector<std::string> SecretForms(std::string_view secret);

}  // namespace brimwell::text
