/*
 * Builds and recognises system role ids: four big-endian bytes of the current second, then the
 * eight bytes of one hash over tenant and key. Making and checking an id share that hash and its
 * high-byte-first order, so the two must change together. A change to either also stops ids
 * already stored from being recognised.
 */
#include "internal/model/permission/seed/apply_ids.hpp"

#include <chrono>
#include <cstdint>

namespace brimwell::permission::seed {
namespace {

// 64-bit FNV-1a over the tenant id, a zero byte and the key: the same on
// every build and machine.
uint64_t mark(const std::string& tenantID, const std::string& key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (char c : tenantID) add(static_cast<unsigned char>(c));
  // Keeps the two texts apart: without it, tenant "ab" with key "c" would hash like "a" with "bc".
  add(0);
  for (char c : key) add(static_cast<unsigned char>(c));
  return h;
}

}  // namespace

objectid::ObjectID newSystemRoleID(const std::string& tenantID, const std::string& key) {
  using namespace std::chrono;
  const auto seconds = static_cast<uint32_t>(duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
  const uint64_t m = mark(tenantID, key);
  objectid::ObjectID id;
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(seconds >> (8 * (3 - i)));
  for (int i = 0; i < 8; ++i) id.bytes[4 + i] = static_cast<uint8_t>(m >> (8 * (7 - i)));
  return id;
}

bool isSystemRoleID(const std::string& roleID, const std::string& tenantID, const std::string& key) {
  const auto id = objectid::ObjectID::FromHex(roleID);
  if (!id) return false;
  const uint64_t m = mark(tenantID, key);
  for (int i = 0; i < 8; ++i) {
    if (id->bytes[4 + i] != static_cast<uint8_t>(m >> (8 * (7 - i)))) return false;
  }
  return true;
}

}  // namespace brimwell::permission::seed
