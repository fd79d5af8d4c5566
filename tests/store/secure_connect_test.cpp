// Handles on the test server that requires logins, over its plain and its
// TLS listener: what connects, and what each refusal says to do. The password
// is in no message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/secure_store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ConnectCase {
  const char* name;
  bool tls_listener;
  std::function<void(Conf&, const testsupport::SecureServer&)> change;
  const char* fails_with;  // nullptr: the handle opens and the access check passes
};

std::ostream& operator<<(std::ostream& os, const ConnectCase& c) { return os << c.name; }

// Settings as the command fills them: host, port, user, password, auth source.
Conf LoginConf(const testsupport::SecureServer& s) {
  Conf c;
  c.Host = s.host;
  c.Port = s.port;
  c.User = s.user;
  c.Password = s.password;
  c.AuthSource = s.authSource;
  c.Database = "secure_connect";
  // A failure that keeps every server from being selected lasts the whole
  // limit of the first contact: a short one keeps the cases quick.
  c.ConnectTimeoutMs = 3000;
  return c;
}

class SecureConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(SecureConnectTest, OpensOrSaysWhatToCheck) {
  const ConnectCase& c = GetParam();
  auto server = c.tls_listener ? testsupport::TLSServer() : testsupport::LoginServer();
  ASSERT_TRUE(server);
  Conf conf = LoginConf(*server);
  c.change(conf, *server);

  testsupport::OutputCapture capture;
  auto handle = NewDocumentDB(&conf, "tenants");
  errors::Error err = handle.ok() ? CheckAccess(context::Context::Background(), &conf) : handle.error();
  capture.Stop();

  if (c.fails_with == nullptr) {
    EXPECT_FALSE(err) << err.Message();
  } else {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.fails_with));
    EXPECT_THAT(err.Message(), Not(HasSubstr("\n")));
  }
  for (const std::string& text : {err ? err.Message() : std::string(), capture.Stdout(), capture.Stderr()}) {
    EXPECT_THAT(text, Not(HasSubstr(server->password)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, SecureConnectTest,
    ::testing::Values(
        ConnectCase{"login", false, [](Conf&, const auto&) {}, nullptr},
        ConnectCase{"wrong_password", false, [](Conf& c, const auto&) { c.Password = "not-the-password"; },
                    R"(Authentication failed. - login refused for user "brimwell-test" with auth source "admin")"},
        ConnectCase{"unknown_user_in_database", false,
                    [](Conf& c, const auto&) {
                      c.User = "nobody";
                      c.AuthSource = "varden";
                    },
                    R"(login refused for user "nobody" with auth source "varden")"},
        // A ping needs no login; the access check tells.
        ConnectCase{"no_login", false,
                    [](Conf& c, const auto&) {
                      c.User.clear();
                      c.Password.clear();
                    },
                    "mongo: check access: Command listCollections requires authentication - the store requires a "
                    "login and no user was given"},
        ConnectCase{"replica_set_not_served", false, [](Conf& c, const auto&) { c.ReplicaName = "rs0"; },
                    R"(- replica set "rs0" not found at 127.0.0.1:)"},
        ConnectCase{"tls_with_ca_file", true,
                    [](Conf& c, const testsupport::SecureServer& s) {
                      c.TLS = true;
                      c.TLSCAFile = s.caFile;
                    },
                    nullptr},
        ConnectCase{"tls_without_ca_file", true, [](Conf& c, const auto&) { c.TLS = true; },
                    "certificate verify failed (20): unable to get local issuer certificate]: context deadline "
                    "exceeded - TLS failed and no CA file was given"},
        ConnectCase{"tls_ca_file_missing", true,
                    [](Conf& c, const auto&) {
                      c.TLS = true;
                      c.TLSCAFile = "/nonexistent/ca.pem";
                    },
                    R"(- TLS failed with CA file "/nonexistent/ca.pem")"},
        // The server's answer comes in two lines ("... \"PLAIN\".\nSee https://... for more details."); a
        // message is one line, and this is no refused login.
        ConnectCase{"unsupported_mechanism", false,
                    [](Conf& c, const testsupport::SecureServer& s) {
                      c = Conf{};
                      c.URI = s.uri + (s.uri.find('?') == std::string::npos ? "/?" : "&") + "authMechanism=PLAIN";
                      c.Database = "secure_connect";
                      c.ConnectTimeoutMs = 3000;
                    },
                    R"(- the store does not support the authentication mechanism "PLAIN", which is not a refused )"
                    "login"},
        ConnectCase{"whole_connection_string", true,
                    [](Conf& c, const testsupport::SecureServer& s) {
                      c = Conf{};
                      c.URI = s.uri;
                      c.Database = "secure_connect";
                      c.ConnectTimeoutMs = 3000;
                    },
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A store 300 ms away each way: the TLS handshakes and the login of the
// first connection take seconds (about 4 s here), more than the client's
// default limit for one call. The first handle waits for them within the
// check's limit; a limit too short for them is reported as a time-out, not
// as a refused login.
TEST(SlowSecureStoreTest, FirstConnectionGetsTheCheckLimitAndATimeOutSaysSo) {
  auto server = testsupport::TLSServer();
  ASSERT_TRUE(server);
  const struct {
    const char* name;
    int64_t connectTimeoutMs;
    const char* fails_with;  // nullptr: the handle opens
  } cases[] = {
      {"default limit", 0, nullptr},
      {"limit too short", 1500,
       ": context deadline exceeded - timed out before the store answered, which is not a refused login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A relay of its own for each case: a connection string the client
    // registry has not seen, so that the first contact is made afresh.
    testsupport::Relay far(server->host, static_cast<int>(server->port), std::chrono::milliseconds(300));
    Conf conf = LoginConf(*server);
    conf.Port = far.Port();
    conf.TLS = true;
    conf.TLSCAFile = server->caFile;
    conf.ConnectTimeoutMs = c.connectTimeoutMs;
    testsupport::OutputCapture quiet;
    const auto start = std::chrono::steady_clock::now();
    auto handle = NewDocumentDB(&conf, "tenants");
    const auto took = std::chrono::steady_clock::now() - start;
    quiet.Stop();
    if (c.fails_with == nullptr) {
      EXPECT_TRUE(handle.ok()) << handle.error().Message();
      EXPECT_GE(took, std::chrono::seconds(3)) << "the relay did not slow the login beyond the client's default";
      continue;
    }
    ASSERT_FALSE(handle.ok());
    EXPECT_THAT(handle.error().Message(), HasSubstr(c.fails_with));
    EXPECT_THAT(handle.error().Message(), Not(HasSubstr("login refused")));
  }
}

}  // namespace
}  // namespace brimwell::mongo
