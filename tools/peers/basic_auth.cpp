/*
 * Creates bcrypt hashes and decides from an Authorization header whether a request may pass.
 * FromFile fills the user-to-hash map, and Allows splits the decoded credentials, finds the user
 * there and has CheckPassword verify the rest. Credentials that pass are remembered in a set under
 * the mutex, so repeats skip the hashing.
 */
#include "tools/peers/basic_auth.hpp"

#include <crypt.h>

#include <fstream>

#include "internal/library/format/format.hpp"
#include "internal/library/text/base64.hpp"

namespace brimwell::peers {

errors::Result<std::string> HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return errors::New("crypt_gensalt: no bcrypt salt");
  }
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] == '*') return errors::New("crypt: bcrypt failed");
  return std::string(hash);
}

bool CheckPassword(const std::string& password, const std::string& hash) {
  // A stored hash carries its own cost and salt, so using it as the setting repeats the original
  // computation and the right password yields the identical string.
  crypt_data data{};
  const char* got = crypt_r(password.c_str(), hash.c_str(), &data);
  return got != nullptr && hash == got;
}

errors::Result<BasicAuth> BasicAuth::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return format::Errorf("cannot read the auth file %s", path);
  BasicAuth auth;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return format::Errorf("auth file %s: a line without \"user:hash\"", path);
    auth.users_[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return auth;
}

bool BasicAuth::Allows(std::string_view authorization) const {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.substr(0, kBasic.size()) != kBasic) return false;
  const std::string credentials = text::DecodeBase64(authorization.substr(kBasic.size()));
  {
    std::lock_guard lock(mu_);
    if (allowed_.count(credentials) != 0) return true;
  }
  // Splits at the first colon, so "ann:a:b" is user "ann" with password "a:b".
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) return false;
  auto user = users_.find(credentials.substr(0, colon));
  if (user == users_.end() || !CheckPassword(credentials.substr(colon + 1), user->second)) return false;
  // Locked again only now, so one slow hash does not hold up other requests; failures are not
  // remembered.
  std::lock_guard lock(mu_);
  allowed_.insert(credentials);
  return true;
}

}  // namespace brimwell::peers
