// Test fixtures of the pool tests: a run's setup, a model on a collection of
// the test store, and an address of a pool as another run left it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/command/ledger/ledger_records.hpp"
#include "internal/command/store_phase/process_identity.hpp"
#include "internal/library/clock/clock.hpp"
#include "internal/library/mongo/model.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {

// The setup of a run on pool load-1 of `database`.
inline LedgerSettings RunSetup(const std::string& database) {
  LedgerSettings s;
  s.path = "store:load-1";
  s.base = "http://service.test";
  s.tenant = "acme";
  s.database = database;
  s.email = "k6+{n}@example.test";
  s.password = "Secret-1";
  return s;
}

// The model of `collection` of `conf`, quiet in the log; null on failure.
inline std::shared_ptr<mongo::Model> ModelOf(const mongo::Conf& conf, const char* collection) {
  auto handle = testsupport::OpenQuietly(&conf, collection);
  if (!handle) return nullptr;
  return std::shared_ptr<mongo::Model>(handle, &handle->GetClient());
}

// An address another run left, as extended JSON.
inline std::string StoredClaim(int64_t n, const char* state, const ProcessIdentity& holder,
                               std::chrono::system_clock::time_point until, const std::string& challenge, int64_t at,
                               int64_t expiresIn, const std::string& pool = "load-1") {
  return R"({"pool": ")" + pool + R"(", "n": {"$numberLong": ")" + std::to_string(n) + R"("}, "email": "k6+)" +
         std::to_string(n) + R"(@example.test", "state": ")" + state + R"(", "uid": ")" +
         (challenge.empty() ? "" : "uid-" + std::to_string(n)) + R"(", "challenge_id": ")" + challenge +
         R"(", "at": {"$numberLong": ")" + std::to_string(at) + R"("}, "expires_in": {"$numberLong": ")" +
         std::to_string(expiresIn) + R"("}, "why": "", "host": ")" + holder.Host + R"(", "pid": {"$numberLong": ")" +
         std::to_string(holder.PID) + R"("}, "boot_id": ")" + holder.BootID + R"(", "pid_ns": ")" +
         holder.PIDNamespace + R"(", "started": {"$numberLong": ")" + std::to_string(holder.Started) +
         R"("}, "since": {"$date": {"$numberLong": "1747735200000"}}, "until": {"$date": {"$numberLong": ")" +
         std::to_string(clock::UnixMillis(until)) + R"("}}, "token": {"$oid": "65f0000000000000000000a)" +
         std::to_string(n % 10) + R"("}})";
}

}  // namespace brimwell::cmd
