// The user information of a URL, taken out of it through libcurl's URL parser.
#pragma once

#include <string>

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

}  // namespace brimwell::curl
