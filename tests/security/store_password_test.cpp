// A store password never reaches either output stream: not in the line that
// says where the handle connects, not in the error when the server refuses
// the credentials or cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "internal/library/mongo/doc-db.hpp"
#include "tests/cli/brimwell_run.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"

namespace brimwell::security_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct PasswordCase {
  const char* name;
  const char* password;
  bool reachable;  // the shared test server, or a closed port
};

std::ostream& operator<<(std::ostream& os, const PasswordCase& c) { return os << c.name; }

// The forms in which the password could leak: as given and percent-encoded.
std::vector<std::string> Leaks(const std::string& password) {
  std::string encoded;
  for (unsigned char ch : password) {
    if (std::isalnum(ch) || std::string_view("-_.~").find(ch) != std::string_view::npos) {
      encoded += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
  }
  return {password, encoded};
}

class StorePasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(StorePasswordTest, NeverWrittenOut) {
  const PasswordCase& c = GetParam();
  auto server = testsupport::ServerConf();
  ASSERT_TRUE(server);
  mongo::Conf conf = *server;
  conf.User = "k6-seeder";
  conf.Password = c.password;
  conf.Database = "security_password";
  conf.ConnectTimeoutMs = 2000;
  if (!c.reachable) {
    std::string url = cli_test::ClosedURL();
    conf.Host = "127.0.0.1";
    conf.Port = std::stoi(url.substr(url.rfind(':') + 1));
  }

  testsupport::OutputCapture capture;
  auto handle = mongo::NewDocumentDB(&conf, "roles");
  capture.Stop();

  std::string message = handle.ok() ? "" : handle.error().Message();
  EXPECT_THAT(capture.Stdout(), HasSubstr("[DocumentDB] connecting to mongodb://k6-seeder:%2A%2A%2A%2A%2A@"));
  for (const auto& leak : Leaks(c.password)) {
    EXPECT_THAT(capture.Stdout(), Not(HasSubstr(leak)));
    EXPECT_THAT(capture.Stderr(), Not(HasSubstr(leak)));
    EXPECT_THAT(message, Not(HasSubstr(leak)));
  }
  if (!c.reachable) {
    EXPECT_THAT(message, ::testing::StartsWith("mongo: new model: "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, StorePasswordTest,
    ::testing::Values(PasswordCase{"plain_reachable", "Zq8wPlainSecret", true},
                      PasswordCase{"url_syntax_reachable", "p@ss:w/rd?x=1#frag%41 'q'", true},
                      PasswordCase{"url_syntax_unreachable", "p@ss:w/rd?x=1#frag%41 'q'", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::security_test
