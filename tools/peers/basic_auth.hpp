// HTTP basic auth as the mail catchers do it: a file of "user:BCRYPT" lines,
// checked against the Authorization header of every request.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/library/errors/result.hpp"

namespace brimwell::peers {

// The bcrypt hash ("$2b$10$...") of `password`, with a fresh salt.
errors::Result<std::string> HashPassword(const std::string& password);

// True when `password` hashes to `hash`.
bool CheckPassword(const std::string& password, const std::string& hash);

class BasicAuth {
 public:
  // Reads `path`: one "user:hash" a line; blank lines are skipped.
  static errors::Result<BasicAuth> FromFile(const std::string& path);

  // True when `authorization` (the header's value, maybe empty) carries a
  // user of the file and its password.
  bool Allows(std::string_view authorization) const;

  BasicAuth(BasicAuth&& other) noexcept : users_(std::move(other.users_)) {}

 private:
  BasicAuth() = default;
  std::map<std::string, std::string> users_;
  // Credentials already checked: bcrypt is slow on purpose, and a client
  // sends the same header with every request.
  mutable std::mutex mu_;
  mutable std::set<std::string> allowed_;
};

}  // namespace brimwell::peers
