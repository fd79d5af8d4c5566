// The test server that requires logins, with a plain and a TLS listener
// (scripts/mongo-server.sh start secure prints BRIMWELL_TEST_MONGO_LOGIN_URI
// and BRIMWELL_TEST_MONGO_TLS_URI). A test that cannot find it fails; it is
// never skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brimwell::testsupport {

// One listener of the secure server, taken apart.
struct SecureServer {
  std::string uri;       // the whole connection string, login included
  std::string host;      // 127.0.0.1
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string authSource;
  std::string caFile;    // the TLS listener's CA; empty for the plain one
};

// The plain listener (logins required) and the TLS listener. Record a test
// failure and return nullopt when the variable is unset or does not parse.
std::optional<SecureServer> LoginServer();
std::optional<SecureServer> TLSServer();

// Drops database `name` on the secure server when it goes away.
class SecureDatabase {
 public:
  explicit SecureDatabase(std::string name) : name_(std::move(name)) {}
  ~SecureDatabase();
  SecureDatabase(const SecureDatabase&) = delete;
  SecureDatabase& operator=(const SecureDatabase&) = delete;
  const std::string& Name() const { return name_; }
  // The number of documents in `collection`; -1 on failure.
  int64_t Count(const std::string& collection) const;

 private:
  std::string name_;
};

// A user of the secure server's admin database, made for one test and removed when it goes away (a test failure when the server
// refuses to make it).
class SecureUser {
 public:
  SecureUser(std::string name, std::string password);
  ~SecureUser();
  SecureUser(const SecureUser&) = delete;
  SecureUser& operator=(const SecureUser&) = delete;
  bool ok() const { return made_; }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace brimwell::testsupport
