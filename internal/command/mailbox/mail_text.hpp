// The text of a mail as a mail reader shows it: bodies decoded from the
// transfer encoding their headers name, and the parts of a multipart
// message in the order a reader would look at them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/mailbox/mailbox_json.hpp"

namespace brimwell::cmd {

// Quoted-printable: "=" and two hexadecimal digits give that byte, "=" at
// the end of a line (before CRLF or LF, trailing blanks allowed) joins the
// lines; any other "=" stays as it is.
std::string decodeQuotedPrintable(std::string_view text);

// `body` decoded from the first "Content-Transfer-Encoding" of `headers`
// (base64 or quoted-printable, any case); unchanged for any other.
std::string decodeBody(std::string_view body, const mailhogHeaders& headers);

// The decoded texts of `item` to search for a code, in order: of a
// multipart message each part (parts of parts included), the text/plain
// ones and those without a type first, then other text, then the rest; of
// a single-part message its body, when its transfer encoding changes it.
// The raw body itself is not among them.
std::vector<std::string> decodedTexts(const mailhogItem& item);

// The texts of `item` to search for a code, in order: its raw body as it
// came (a code standing there literally is found without decoding), then
// decodedTexts.
std::vector<std::string> searchTexts(const mailhogItem& item);

}  // namespace brimwell::cmd
