// Text from outside (answers of the service and the mailbox) as messages
// show it.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::text {

// `text` with the secrets of `masker` masked, control characters escaped
// and held to format::kPrintableMaxBytes (format::Printable). Masking comes
// first, so a cut never leaves part of a secret behind.
std::string shown(std::string_view text, const Masker& masker = {});

// `err` (a decoder's error, which may quote the text it read) with its
// message shown as outside text; the error itself stays wrapped, and comes
// back as it is when nothing had to change.
errors::Error shownError(const errors::Error& err, const Masker& masker = {});

}  // namespace brimwell::text
