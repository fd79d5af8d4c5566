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

}  // namespace
}  // namespace brimwell::curl
