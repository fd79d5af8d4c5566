// Mail addresses as recipients are compared: exactly, but for the domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimwell::cmd {

// True when `a` and `b` name the same mailbox: the parts before the last "@"
// are equal byte for byte, the domains after it equal ignoring ASCII case.
// One address never matches another that merely contains it.
bool sameAddress(std::string_view a, std::string_view b);

// The addresses of one address-list header value ("To: a@b.test, Name
// <c@d.test>, \"x, y\" <e@f.test>"): the text in angle brackets where there
// is one, else the item itself, blanks trimmed; commas inside quotes or
// angle brackets do not split.
std::vector<std::string> headerAddresses(std::string_view value);

// The domain of `address` (after its last "@"), empty when it has none.
std::string_view domainOf(std::string_view address);

}  // namespace brimwell::cmd
