#include "internal/library/curl/userinfo.hpp"

#include <gtest/gtest.h>

namespace brimwell::curl {
namespace {

TEST(SplitUserInfoTest, TakesTheLoginOutOfTheURL) {
  const struct {
    std::string url, wantURL, wantUser, wantPassword;
  } cases[] = {
      {"http://127.0.0.1:8025", "http://127.0.0.1:8025", "", ""},
      {"http://u:p@127.0.0.1:8025", "http://127.0.0.1:8025", "u", "p"},
      {"http://u:p@mail.example/", "http://mail.example/", "u", "p"},
      {"https://k6%3Aops:pa%40ss@mail.example:8443/base", "https://mail.example:8443/base", "k6:ops", "pa@ss"},
      {"http://only-user@mail.example", "http://mail.example", "only-user", ""},
      {"http://:pw@mail.example", "http://mail.example", "", "pw"},
      {"not a url", "not a url", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    UserInfo got = SplitUserInfo(c.url);
    EXPECT_EQ(got.url, c.wantURL) << c.url;
    EXPECT_EQ(got.user, c.wantUser) << c.url;
    EXPECT_EQ(got.password, c.wantPassword) << c.url;
  }
}

// The password as written, for URLs the parser refuses too.
TEST(WrittenPasswordTest, ReadsTheUserInformationAsText) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://alice:BaseSecret99@127.0.0.1:8888", "BaseSecret99"},
      {"http://alice:p@ss:w/rd@127.0.0.1:99999", "p@ss:w/rd"},  // a port the parser refuses
      {"http://alice@127.0.0.1", ""},
      {"http://127.0.0.1:8888", ""},
      {"alice:pw@host", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WrittenPassword(c.url), c.want) << c.url;
  EXPECT_EQ(BasicAuthorization("alice", "BaseSecret99"), "Basic YWxpY2U6QmFzZVNlY3JldDk5");
}

}  // namespace
}  // namespace brimwell::curl
