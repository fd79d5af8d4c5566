/*
 * Makes a salted hash string from a password and tests passwords against such strings. Making
 * draws a salt and derives the hash; matching takes the string apart, checks the form of each
 * part, then derives again with the salt and rounds found in it. Both use the same derivation, so
 * equal inputs give equal hashes.
 */
#include "internal/command/ledger/password_check.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Used for new checks only. Each check carries its own count, so files written with another value
// still match after a change here.
constexpr int kRounds = 10000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// The most rounds a check may ask for, so that a file cannot make a run spin.
constexpr int kMostRounds = 1000000;

std::string base64(const std::vector<unsigned char>& bytes) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a NUL, hence the 1
  // extra. A 16-byte salt takes 24 characters and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bytes of unpadded-length `text` in base64; nothing when it is not.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text, size_t want) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" give 18, and less
  // the 2 of padding that is the 16 wanted.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  if (static_cast<size_t>(n) < padding || static_cast<size_t>(n) - padding != want) return std::nullopt;
  out.resize(want);
  return out;
}

errors::Result<std::vector<unsigned char>> derive(const std::string& password, const std::vector<unsigned char>& salt,
                                                  int rounds) {
  std::vector<unsigned char> hash(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds, EVP_sha256(), static_cast<int>(hash.size()), hash.data()) != 1) {
    return errors::New("the password check could not be computed");
  }
  return hash;
}

}  // namespace

errors::Result<std::string> makePasswordCheck(const std::string& password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return errors::New("no random salt to be had");
  auto hash = derive(password, salt, kRounds);
  if (!hash.ok()) return hash.error();
  return format::Sprintf("%s$%d$%s$%s", kScheme, kRounds, base64(salt), base64(*hash));
}

errors::Result<bool> passwordMatches(const std::string& check, const std::string& password) {
  const errors::Error malformed = errors::New("the password check is not in the form pbkdf2-sha256$ROUNDS$SALT$HASH");
  std::vector<std::string_view> parts;
  std::string_view rest = check;
  for (size_t cut; (cut = rest.find('$')) != std::string_view::npos; rest.remove_prefix(cut + 1)) {
    parts.push_back(rest.substr(0, cut));
  }
  // The loop stops at the last "$", so what follows it is added here; three separators make four
  // parts.
  parts.push_back(rest);
  if (parts.size() != 4 || parts[0] != kScheme) return malformed;
  int rounds = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), rounds);
  // The end must be reached as well, or "10000x" would pass as 10000. The bounds hold before any
  // hashing starts.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || rounds < 1 || rounds > kMostRounds) {
    return malformed;
  }
  auto salt = unbase64(parts[2], kSaltBytes);
  auto stored = unbase64(parts[3], kHashBytes);
  if (!salt || !stored) return malformed;
  auto hash = derive(password, *salt, rounds);
  if (!hash.ok()) return hash.error();
  // Compares in a time that does not depend on where the hashes first differ.
  return CRYPTO_memcmp(hash->data(), stored->data(), kHashBytes) == 0;
}

}  // namespace brimwell::cmd
