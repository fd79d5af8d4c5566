// A store password never reaches either output stream: not in the line that
// says where the handle connects, not in the error when the server refuses
// the credentials or cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include "internal/library/mongo/doc-db.hpp"
#include "tests/cli/brimwell_run.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/secure_store.hpp"
#include "tests/support/store.hpp"

namespace brimwell::security_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::milliseconds;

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

// Passwords written into K6_MONGO_URI with URL syntax in them, as users
// paste them: what the driver can use logs in and seeds, what it cannot ends
// the run with status 2, and no piece of the password shows on standard
// output, standard error or in the result file in any case (host names come
// back from the driver in lower case).
struct URIPasswordCase {
  const char* name;
  const char* password;
  bool encoded;  // written percent-encoded, else as it is
  int status;
};

constexpr char kUnencoded[] = R"(holds an "@" or a "/" that is not percent-encoded)";

std::ostream& operator<<(std::ostream& os, const URIPasswordCase& c) { return os << c.name; }

class URIPasswordTest : public ::testing::TestWithParam<URIPasswordCase> {};

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

TEST_P(URIPasswordTest, NoPieceOfItIsWrittenOut) {
  const URIPasswordCase& c = GetParam();
  auto server = testsupport::LoginServer();
  ASSERT_TRUE(server);
  const std::string user = std::string("k6-uri-") + c.name;
  testsupport::SecureUser login(user, c.password);
  ASSERT_TRUE(login.ok());
  testsupport::SecureDatabase db("security_uri_" + std::string(c.name) + "_" + std::to_string(getpid()));
  cli_test::PeersProcess peers({"--mongo-uri", server->uri, "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  cli_test::ScratchDir dir;

  const std::string password = c.encoded ? Leaks(c.password)[1] : c.password;
  const std::string uri = "mongodb://" + user + ":" + password + "@" + server->host + ":" +
                          std::to_string(server->port) + "/?authSource=" + server->authSource;
  std::vector<std::string> args = cli_test::PeerArgs(peers);
  // A run that cannot reach the store waits out its first contact: a short deadline keeps it short.
  args.insert(args.end(), {"-mongo-db", db.Name(), "-output-file", dir / "admin.env", "-timeout", "20s"});
  testsupport::Outcome o = cli_test::RunBrimwell(args, {"K6_MONGO_URI=" + uri}, milliseconds(40000));
  const std::string written = cli_test::ReadFile(dir / "admin.env");

  EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
  EXPECT_THAT(o.out, HasSubstr("[DocumentDB] connecting to mongodb://" + user + ":%2A%2A%2A%2A%2A@"));
  if (c.status == 0) {
    EXPECT_THAT(written, HasSubstr("export ADMIN_TENANT_ID="));
  } else {
    EXPECT_THAT(o.err, HasSubstr(kUnencoded)) << "the message names the cause";
  }
  std::vector<std::string> leaks = Leaks(c.password);
  for (std::string_view piece : {"Hunter2", "Prod", "Winter", "2024", "Sn0w"}) {
    if (std::string_view(c.password).find(piece) != std::string_view::npos) leaks.emplace_back(piece);
  }
  for (const std::string& leak : leaks) {
    for (const std::string& text : {o.out, o.err, written}) EXPECT_THAT(Lower(text), Not(HasSubstr(Lower(leak))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, URIPasswordTest,
    ::testing::Values(
        // The driver takes "?" and "#" in a password as they are.
        URIPasswordCase{"question_and_hash", "2024?Winter#Sn0w", false, 0},
        URIPasswordCase{"all_encoded", "Hunter2@Prod/Sn0w?x#y", true, 0},
        // The driver ends the user information at the first "@" and reads
        // "prod@…" as the host; a "/" ends what it reads as the host list.
        URIPasswordCase{"at_sign", "Hunter2@Prod", false, 2},
        URIPasswordCase{"at_sign_and_slash", "Hunter2@Prod/Sn0w?x#y", false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::security_test
