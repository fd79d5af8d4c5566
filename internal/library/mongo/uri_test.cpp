#include "internal/library/mongo/uri.hpp"

#include <gtest/gtest.h>

namespace brimwell::mongo {
namespace {

Conf hostConf(std::string host, int64_t port) {
  Conf c;
  c.Host = std::move(host);
  c.Port = port;
  return c;
}

TEST(BuildConnectionURI, Table) {
  struct Case {
    const char* name;
    Conf conf;
    const char* want;
  };
  auto with = [](Conf c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"port appended", hostConf("db", 27017), "mongodb://db:27017"},
      {"own port kept", hostConf("db:27018", 27017), "mongodb://db:27018"},
      {"empty own port kept", hostConf("db:", 27017), "mongodb://db:"},
      {"port 0", hostConf("db", 0), "mongodb://db"},
      {"negative port", hostConf("db", -1), "mongodb://db"},
      {"ipv6 with port", hostConf("[::1]:27018", 27017), "mongodb://[::1]:27018"},
      {"ipv6 without port", hostConf("[::1]", 27017), "mongodb://[::1]:27017"},
      {"empty schema", with(hostConf("db", 0), [](Conf& c) { c.Schema = ""; }), "mongodb://db"},
      {"srv schema", with(hostConf("cluster.example.net", 0), [](Conf& c) { c.Schema = "mongodb+srv"; }),
       "mongodb+srv://cluster.example.net"},
      {"user, empty password", with(hostConf("db", 27017), [](Conf& c) { c.User = "admin"; }),
       "mongodb://admin:@db:27017"},
      {"user information encoded",
       with(hostConf("db", 0),
            [](Conf& c) {
              c.User = "a@b:c";
              c.Password = "p/?#%* w$&+,;=-_.~";
            }),
       "mongodb://a%40b%3Ac:p%2F%3F%23%25%2A%20w$&+,;=-_.~@db"},
      {"password without user ignored", with(hostConf("db", 0), [](Conf& c) { c.Password = "secret"; }),
       "mongodb://db"},
      {"authSource and tls",
       with(hostConf("db", 27017),
            [](Conf& c) {
              c.AuthSource = "admin";
              c.TLS = true;
            }),
       "mongodb://db:27017/?authSource=admin&tls=true"},
      {"all three options",
       with(hostConf("db", 27017),
            [](Conf& c) {
              c.AuthSource = "admin";
              c.ReplicaName = "rs0";
              c.TLS = true;
            }),
       "mongodb://db:27017/?authSource=admin&replicaSet=rs0&tls=true"},
      {"CA file after tls",
       with(hostConf("db", 27017),
            [](Conf& c) {
              c.TLS = true;
              c.TLSCAFile = "/etc/ssl/my ca.pem";
            }),
       "mongodb://db:27017/?tls=true&tlsCAFile=%2Fetc%2Fssl%2Fmy%20ca.pem"},
      {"whole connection string wins",
       with(hostConf("", 0),
            [](Conf& c) {
              c.URI = "mongodb+srv://u:p@cluster.example.net/?retryWrites=true";
              c.User = "other";
              c.TLS = true;
            }),
       "mongodb+srv://u:p@cluster.example.net/?retryWrites=true"},
      {"option values percent-encoded, a blank too", with(hostConf("db", 0), [](Conf& c) { c.ReplicaName = "a b&c=d/é"; }),
       "mongodb://db/?replicaSet=a%20b%26c%3Dd%2F%C3%A9"},
      {"host cannot add a path or options", hostConf("db/?tls=false", 27017), "mongodb://db%2F%3Ftls=false:27017"},
      {"host cannot add user information", hostConf("evil@db", 0), "mongodb://evil%40db"},
      {"socket path", hostConf("/tmp/mongodb-27017.sock", 0), "mongodb://%2Ftmp%2Fmongodb-27017.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> got = buildConnectionURI(c.conf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BuildConnectionURI, HostRequired) {
  Conf c;
  c.User = "admin";
  c.Port = 27017;
  errors::Result<std::string> got = buildConnectionURI(c);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrHostRequired);
  EXPECT_EQ(got.error().Message(), "mongo: host is required");
}

TEST(HostHasPort, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"db", false},         {"db:27017", true},  {"db:", true},        {"db:abc", true},
      {":27017", false},     {"", false},         {"::1", false},       {"a:b:c", false},
      {"[::1]:27017", true}, {"[::1]", false},    {"[]:27017", false},  {"[::1]x:1", false},
      {"db]:1", false},      {"[db:1", false},    {"10.0.0.1:1", true},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(hostHasPort(host), want) << host;
}

TEST(RedactConnectionURI, Table) {
  const std::pair<const char*, const char*> cases[] = {
      // User information with a password part.
      {"mongodb://admin:secret@db:27017", "mongodb://admin:%2A%2A%2A%2A%2A@db:27017"},
      {"mongodb://admin:@db", "mongodb://admin:%2A%2A%2A%2A%2A@db"},
      {"mongodb://ad%40min:s%2Fc@db:1/?authSource=admin&tls=true",
       "mongodb://ad%40min:%2A%2A%2A%2A%2A@db:1/?authSource=admin&tls=true"},
      {"mongodb://admin:pw@h1:1,h2:2/?replicaSet=rs0", "mongodb://admin:%2A%2A%2A%2A%2A@h1:1,h2:2/?replicaSet=rs0"},
      {"mongodb+srv://admin:pw@cluster.example.net", "mongodb+srv://admin:%2A%2A%2A%2A%2A@cluster.example.net"},
      {"mongodb://a b:pw@db", "mongodb://a%20b:%2A%2A%2A%2A%2A@db"},
      // Passwords written with "?", "#", "/", "@" or ":" in them are masked whole.
      {"mongodb://qwuser:2024?Winter@127.0.0.1:1/?authSource=admin",
       "mongodb://qwuser:%2A%2A%2A%2A%2A@127.0.0.1:1/?authSource=admin"},
      {"mongodb://carol:Hunter2@Prod@127.0.0.1:1/", "mongodb://carol:%2A%2A%2A%2A%2A@127.0.0.1:1/"},
      {"mongodb://admin:p@ss@db", "mongodb://admin:%2A%2A%2A%2A%2A@db"},
      {"mongodb://admin:pa#ss@db/x", "mongodb://admin:%2A%2A%2A%2A%2A@db/x"},
      {"mongodb://admin:pa/ss@db", "mongodb://admin:%2A%2A%2A%2A%2A@db"},
      {"mongodb://admin:a:b@h1:1,h2", "mongodb://admin:%2A%2A%2A%2A%2A@h1:1,h2"},
      {"mongodb://admin:secret@db:abc", "mongodb://admin:%2A%2A%2A%2A%2A@db:abc"},
      // A user name whose escapes do not decode stays as written, the mask plain.
      {"mongodb://ad%zzmin:pw@db", "mongodb://ad%zzmin:*****@db"},
      // Secret options.
      {"mongodb://db/?tls=true&tlsCertificateKeyFile=/k.pem&tlsCertificateKeyFilePassword=kfp",
       "mongodb://db/?tls=true&tlsCertificateKeyFile=/k.pem&tlsCertificateKeyFilePassword=*****"},
      {"mongodb://k@db/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:tok&appname=x@y",
       "mongodb://k@db/?authMechanism=MONGODB-AWS&authMechanismProperties=*****&appname=x@y"},
      {"mongodb://db/?clientSecret=s&apiToken=t&authSource=admin",
       "mongodb://db/?clientSecret=*****&apiToken=*****&authSource=admin"},
      // Nothing to mask: unchanged.
      {"mongodb://db:27017", "mongodb://db:27017"},
      {"mongodb://admin@db:27017/?tls=true", "mongodb://admin@db:27017/?tls=true"},
      {"mongodb://db:abc", "mongodb://db:abc"},
      {"mongodb://db/?appname=load@test", "mongodb://db/?appname=load@test"},
      // Not even a scheme: the user information is still found.
      {"admin:secret@db", "admin:%2A%2A%2A%2A%2A@db"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(redactConnectionURI(uri), want) << uri;
}

TEST(RedactConnectionURI, NoBuiltPasswordSurvives) {
  const char* passwords[] = {"secret", "p@ss:w/rd?#", "%41%zz", "100%", " spaced out ", "ünï", "$&+,;=", ""};
  for (const char* password : passwords) {
    Conf c = hostConf("db", 27017);
    c.User = "admin";
    c.Password = password;
    errors::Result<std::string> uri = buildConnectionURI(c);
    ASSERT_TRUE(uri.ok());
    EXPECT_EQ(redactConnectionURI(*uri), "mongodb://admin:%2A%2A%2A%2A%2A@db:27017") << password;
  }
}

}  // namespace
}  // namespace brimwell::mongo
