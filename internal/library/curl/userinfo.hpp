// The user information of a URL, taken out of it through libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::curl {

struct UserInfo {
  std::string url;       // the URL without its user information
  std::string user;      // percent-decoded; empty when the URL has none
  std::string password;  // percent-decoded; empty when the URL has none
};

// `url` split into the URL without user information and the user and
// password it held. A URL without user information, or one the parser
// refuses, comes back unchanged with no user. When user information is
// taken out, the URL is as the parser writes it, without a trailing "/" on
// an empty path ("http://u:p@h:8025" gives "http://h:8025").
UserInfo SplitUserInfo(const std::string& url);

// The password in `url`'s user information as written, found by the text
// alone: what follows the first ":" after "://" up to the last "@" (empty
// when there is no such "@" or ":"). For a URL the parser refuses, which
// SplitUserInfo leaves whole and messages quote whole.
std::string WrittenPassword(std::string_view url);

// The value of an Authorization header for HTTP basic auth: "Basic " and
// the base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace brimwell::curl
