#include "internal/library/mongo/uri_parts.hpp"

#include <gtest/gtest.h>

namespace brimwell::mongo {
namespace {

TEST(SplitConnectionURI, UserInformationEndsBeforeTheHostList) {
  struct Case {
    const char* uri;
    const char* userInfo;  // nullptr: none
    const char* hosts;
    const char* tail;
  };
  const Case cases[] = {
      // Passwords written with URL syntax in them, as the driver reads them.
      {"mongodb://qwuser:2024?Winter@127.0.0.1:1/?authSource=admin", "qwuser:2024?Winter", "127.0.0.1:1",
       "/?authSource=admin"},
      {"mongodb://u:a#b@h:1/", "u:a#b", "h:1", "/"},
      {"mongodb://u:a?b@h1:1,h2:2", "u:a?b", "h1:1,h2:2", ""},
      // The driver cuts at the first "@" and reads "prod@127.0.0.1" as a host:
      // the last "@" before the host list ends the user information.
      {"mongodb://carol:Hunter2@Prod@127.0.0.1:1/", "carol:Hunter2@Prod", "127.0.0.1:1", "/"},
      // The driver refuses these; the host list still tells where the user information ends.
      {"mongodb://u:a/b@h:1/", "u:a/b", "h:1", "/"},
      {"mongodb://u:p@ss:w/rd?x=1#f@h1:1,[::1]:2/db?replicaSet=rs0", "u:p@ss:w/rd?x=1#f", "h1:1,[::1]:2",
       "/db?replicaSet=rs0"},
      {"mongodb://u:pw@h:abc/", "u:pw", "h:abc", "/"},
      // The driver reads host "prod", database "Sn0w" and an option named
      // "x#y@127.0.0.1:1/?authSource": not what follows user information.
      {"mongodb://u:Hunter2@Prod/Sn0w?x#y@127.0.0.1:1/?authSource=admin", "u:Hunter2@Prod/Sn0w?x#y", "127.0.0.1:1",
       "/?authSource=admin"},
      {"mongodb://u:Hunter2@Prod/Sn0w@127.0.0.1:1/", "u:Hunter2@Prod/Sn0w", "127.0.0.1:1", "/"},
      // An "@" in an option is not user information.
      {"mongodb://u:pw@h:1/?appname=load@test", "u:pw", "h:1", "/?appname=load@test"},
      {"mongodb://h:1/?appname=load@test", nullptr, "h:1", "/?appname=load@test"},
      {"mongodb://admin@db", "admin", "db", ""},
      {"mongodb+srv://u:pw@cluster.example.net/?tls=true", "u:pw", "cluster.example.net", "/?tls=true"},
      {"mongodb://db:27017", nullptr, "db:27017", ""},
      {"admin:secret@db", "admin:secret", "db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const URIParts parts = splitConnectionURI(c.uri);
    ASSERT_EQ(parts.userInfo.has_value(), c.userInfo != nullptr);
    if (c.userInfo != nullptr) {
      EXPECT_EQ(*parts.userInfo, c.userInfo);
    }
    EXPECT_EQ(parts.hosts, c.hosts);
    EXPECT_EQ(parts.tail, c.tail);
  }
}

// What the driver and the server say may quote the connection string or a
// piece of it; the pieces of a secret go as well as the whole.
TEST(WithoutSecrets, MasksWhatAMessageCouldQuote) {
  struct Case {
    const char* uri;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"mongodb://carol:Hunter2@Prod@127.0.0.1:1/",
       "No suitable servers found: [Failed to resolve prod@127.0.0.1]",
       "No suitable servers found: [Failed to resolve ******@127.0.0.1]"},
      {"mongodb://u:p4ss:w0rd@127.0.0.1:1/", R"(Password "p4ss:w0rd" must not have unescaped chars)",
       R"(Password "******" must not have unescaped chars)"},
      // A secret shorter than a piece would stand inside the driver's own words.
      {"mongodb://u:x@127.0.0.1:1/", "expired: context deadline exceeded", "expired: context deadline exceeded"},
      {"mongodb://u:Winter%2F24@h/", "Winter/24 or Winter%2F24", "****** or ******"},
      {"mongodb://u:2024?Winter@h/", "read 2024?Winter", "read ******"},
      {"mongodb://h/?tls=true&tlsCertificateKeyFilePassword=KeyPass%21&tlsCertificateKeyFile=/k.pem",
       "cannot decrypt /k.pem with KeyPass!", "cannot decrypt /k.pem with ******"},
      {"mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:FwoGZXIvYXdz",
       "token FwoGZXIvYXdz expired", "token ****** expired"},
      {"mongodb://h/?myToken=T0k3n-123", "T0K3N-123", "******"},
      // Nothing secret: the message stays.
      {"mongodb://k6@h:1/?appname=loadtest", "k6 at h:1 (loadtest)", "k6 at h:1 (loadtest)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(withoutSecrets(c.message, connectionSecrets(c.uri)), c.want);
  }
}

TEST(WithoutSecrets, KeepsTheErrorWhenNothingChanges) {
  const errors::Error cause = errors::New("cause");
  const errors::Error plain = errors::Wrap("nothing to hide: cause", cause);
  const std::vector<std::string> secrets = connectionSecrets("mongodb://u:Sekr3tPw@h/");
  EXPECT_EQ(withoutSecrets(plain, secrets), plain);
  const errors::Error quoting = errors::Wrap("login Sekr3tPw refused: cause", cause);
  const errors::Error masked = withoutSecrets(quoting, secrets);
  EXPECT_EQ(masked.Message(), "login ****** refused: cause");
  EXPECT_TRUE(errors::Is(masked, cause));
}

TEST(IsSecretOption, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"tlsCertificateKeyFilePassword", true}, {"TLSCERTIFICATEKEYFILEPASSWORD", true},
      {"authMechanismProperties", true},       {"sslClientCertificateKeyPassword", true},
      {"awsSessionToken", true},               {"clientSecret", true},
      {"authSource", false},                   {"tlsCertificateKeyFile", false},
      {"appname", false},                      {"replicaSet", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isSecretOption(name), want) << name;
}

TEST(InsecureTLSOptions, NamesEachOptionThatTurnsChecksOff) {
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {"mongodb://h/?tls=true&tlsInsecure=true", {"tlsInsecure"}},
      {"mongodb://h/?TLSINSECURE=TRUE", {"tlsInsecure"}},  // any tls option asks for TLS
      {"mongodb://h/?ssl=true&sslAllowInvalidCertificates=true", {"tlsAllowInvalidCertificates"}},
      {"mongodb://h/?tls=true&tlsAllowInvalidCertificates=true&tlsAllowInvalidHostnames=true",
       {"tlsAllowInvalidCertificates", "tlsAllowInvalidHostnames"}},
      {"mongodb://h/?tls=true&tlsInsecure=false", {}},
      {"mongodb://h/?tls=false&tlsInsecure=true", {}},  // no TLS, nothing to check
      {"mongodb://h/?tls=true&tlsCAFile=/ca.pem", {}},
      {"mongodb://h:abc/?tls=true&tlsInsecure=true", {}},  // refused by the driver anyway
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(insecureTLSOptions(uri), want) << uri;
}

}  // namespace
}  // namespace brimwell::mongo
