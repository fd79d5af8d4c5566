// Full runs against the test server that requires logins: the login from
// options, from the environment, over TLS and as a whole connection string
// seeds as a plain run does; a store that refuses the run ends it with
// status 2 before the registration API sees a request, and the password is
// on no stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/secure_store.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Store {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string file = {};  // a file the run reads, removed after it
};

struct RunCase {
  const char* name;
  bool tls_listener;
  std::function<Store(const testsupport::SecureServer&, const std::string& db)> store;
  const char* fails_with;  // nullptr: the run seeds and exits 0
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

std::vector<std::string> HostArgs(const testsupport::SecureServer& s, const std::string& db) {
  return {"-mongo-host", s.host, "-mongo-port", std::to_string(s.port), "-mongo-db", db};
}

Store LoginOptions(const testsupport::SecureServer& s, const std::string& db) {
  Store st{HostArgs(s, db), {}};
  st.args.insert(st.args.end(), {"-mongo-user", s.user, "-mongo-password", s.password, "-mongo-auth-source",
                                 s.authSource});
  return st;
}

Store LoginEnvironment(const testsupport::SecureServer& s, const std::string& db) {
  return {HostArgs(s, db),
          {"K6_MONGO_USER=" + s.user, "K6_MONGO_PASSWORD=" + s.password, "K6_MONGO_AUTH_SOURCE=" + s.authSource}};
}

// The password in a file named by K6_MONGO_PASSWORD_FILE, as a container's
// secret is handed over.
Store LoginPasswordFile(const testsupport::SecureServer& s, const std::string& db) {
  Store st{HostArgs(s, db), {"K6_MONGO_USER=" + s.user, "K6_MONGO_AUTH_SOURCE=" + s.authSource}};
  st.file = std::filesystem::temp_directory_path() / ("brimwell-store-password-" + std::to_string(getpid()));
  std::ofstream(st.file) << s.password << "\n";
  st.env.push_back("K6_MONGO_PASSWORD_FILE=" + st.file);
  return st;
}

class SecureRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(SecureRunTest, SeedsOrStopsBeforeRegistering) {
  const RunCase& c = GetParam();
  auto login = testsupport::LoginServer();
  auto server = c.tls_listener ? testsupport::TLSServer() : login;
  ASSERT_TRUE(login && server);
  testsupport::SecureDatabase db("cli_secure_" + std::string(c.name) + "_" + std::to_string(getpid()));
  PeersProcess peers({"--mongo-uri", login->uri, "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();

  Store store = c.store(*server, db.Name());
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), store.args.begin(), store.args.end());
  Outcome o = RunBrimwell(args, store.env, milliseconds(60000));
  if (!store.file.empty()) std::filesystem::remove(store.file);

  EXPECT_THAT(o.out, HasSubstr("[DocumentDB] connecting to mongodb://" + server->user + ":%2A%2A%2A%2A%2A@"));
  for (const std::string& stream : {o.out, o.err}) EXPECT_THAT(stream, Not(HasSubstr(server->password)));
  if (c.fails_with == nullptr) {
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, HasSubstr("[brimwell] seed report: catalog=26 roles=5 role_perms=42\n"));
    EXPECT_EQ(db.Count("user_roles"), 1);
    EXPECT_THAT(Lines(o.out).back(), StartsWith("export ADMIN_TENANT_ID=tn_"));
    return;
  }
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  EXPECT_THAT(Lines(o.err).back(), HasSubstr(c.fails_with)) << o.Describe();
  EXPECT_THAT(o.err, Not(HasSubstr("[brimwell] registering admin")));
  EXPECT_EQ(peers.Stats()["register"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Store, SecureRunTest,
    ::testing::Values(
        RunCase{"login_from_options", false, LoginOptions, nullptr},
        RunCase{"login_from_environment", false, LoginEnvironment, nullptr},
        RunCase{"login_from_password_file", false, LoginPasswordFile, nullptr},
        RunCase{"tls_with_ca_file", true,
                [](const testsupport::SecureServer& s, const std::string& db) {
                  Store st = LoginEnvironment(s, db);
                  st.args.insert(st.args.end(), {"-mongo-tls", "-mongo-tls-ca-file", s.caFile});
                  return st;
                },
                nullptr},
        RunCase{"tls_from_environment", true,
                [](const testsupport::SecureServer& s, const std::string& db) {
                  Store st = LoginEnvironment(s, db);
                  st.env.insert(st.env.end(), {"K6_MONGO_TLS=Yes", "K6_MONGO_TLS_CA_FILE=" + s.caFile});
                  return st;
                },
                nullptr},
        RunCase{"whole_connection_string", true,
                [](const testsupport::SecureServer& s, const std::string& db) {
                  // Host, port and login options are not used next to it.
                  return Store{{"-mongo-uri", s.uri, "-mongo-db", db, "-mongo-host", "unused.invalid",
                                "-mongo-user", "unused"},
                               {}};
                },
                nullptr},
        RunCase{"wrong_password", false,
                [](const testsupport::SecureServer& s, const std::string& db) {
                  Store st = LoginOptions(s, db);
                  st.args.insert(st.args.end(), {"-mongo-password", "not-" + s.password});
                  return st;
                },
                R"(mongo: new model: Authentication failed. - login refused for user "brimwell-test" with auth )"
                R"(source "admin")"},
        RunCase{"tls_without_ca_file", true,
                [](const testsupport::SecureServer& s, const std::string& db) {
                  Store st = LoginEnvironment(s, db);
                  st.args.push_back("-mongo-tls");
                  return st;
                },
                "- TLS failed and no CA file was given"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection string that turns the checks of the server's certificate off
// is used as asked, and the run says so once, before it connects.
TEST(SecureRunTest, InsecureTLSIsSaidOnce) {
  auto server = testsupport::TLSServer();
  ASSERT_TRUE(server);
  const std::string plain = server->uri.substr(0, server->uri.find("&tlsCAFile="));
  const struct {
    std::string uri;
    const char* line;  // nullptr: no such line
  } cases[] = {
      {plain + "&tlsInsecure=true",
       "[brimwell] TLS certificate checks are off: tlsInsecure in the connection string\n"},
      {plain + "&tlsAllowInvalidCertificates=true&tlsAllowInvalidHostnames=true",
       "[brimwell] TLS certificate checks are off: tlsAllowInvalidCertificates and tlsAllowInvalidHostnames in the "
       "connection string\n"},
      {server->uri, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The mailbox does not answer, which ends the run once the store has been checked.
    Outcome o = RunBrimwell({"-mongo-uri", c.uri, "-mailhog", ClosedURL(), "-otp-timeout", "1"}, {},
                            milliseconds(30000));
    EXPECT_EQ(o.exit_code(), 1) << o.Describe();
    EXPECT_THAT(o.out, HasSubstr("[DocumentDB] connected"));
    if (c.line == nullptr) {
      EXPECT_THAT(o.err, Not(HasSubstr("TLS certificate checks are off")));
      continue;
    }
    ASSERT_THAT(o.err, HasSubstr(c.line));
    EXPECT_EQ(o.err.find(c.line), o.err.rfind(c.line));
  }
}

// Without a login a ping still answers; the access check stops the run.
TEST(SecureRunTest, NoLoginStopsBeforeRegistering) {
  auto server = testsupport::LoginServer();
  ASSERT_TRUE(server);
  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
  std::vector<std::string> args = PeerArgs(peers);
  for (const auto& a : HostArgs(*server, "cli_secure_no_login")) args.push_back(a);
  Outcome o = RunBrimwell(args, {}, milliseconds(30000));
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  EXPECT_EQ(Lines(o.err).back(), "mongo: check access: Command listCollections requires authentication - the store "
                                 "requires a login and no user was given");
  EXPECT_EQ(peers.Stats()["register"], 0);
}

}  // namespace
}  // namespace brimwell::cli_test
