// What the report of a run holds: plain records, filled by RunReport and
// written by reportJSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimwell::cmd {

// Where an account ended.
enum class AccountEnd {
  kNotStarted,  // the run ended before its registration was sent
  kUnfinished,  // the run ended while the account was at `step`
  kConfirmed,   // registered and confirmed by this run
  kReused,      // confirmed by an earlier run, taken from the accounts file
  kRecovered,   // registered by an earlier run, confirmed now (or found confirmed)
  kStranded,    // registered by an earlier run, can no longer be confirmed
  kFailed,      // failed at `step` with `message`
};

// The report's name of `end`: "not_started", "unfinished", "confirmed",
// "reused", "recovered", "stranded" or "failed".
std::string_view accountEndName(AccountEnd end);

// One wait on the service's rate limit.
struct RateLimitWaitRecord {
  std::string step;  // "register" or "register/confirm"
  long status = 0;   // 429 or 503
  int64_t waitMs = 0;
};

struct AccountRecord {
  std::string address;
  std::string uid;  // empty until the service gave one
  AccountEnd end = AccountEnd::kNotStarted;
  std::string step;     // the step it failed at or was at: "register", "poll OTP", "register/confirm"
  std::string message;  // why it failed or was stranded
  std::optional<int64_t> timeToConfirmMs;  // from its registration's request to its confirmation, this run
  std::vector<RateLimitWaitRecord> rateLimitWaits;
};

// The seed report line's figures, and what the seed repaired ("" for nothing).
struct SeedRecord {
  int64_t catalog = 0;
  int64_t roles = 0;
  int64_t rolePerms = 0;
  std::string repaired;
};

struct StoreRecord {
  int64_t operations = 0;  // data operations sent
  int64_t roundTrips = 0;  // spans in which at least one was in flight
  std::string tenantID;    // empty until known
  std::optional<SeedRecord> seed;  // nothing until the seed succeeded
  std::string roleID;      // the granted tenant_admin role; empty until granted
};

struct RunRecord {
  std::string version;  // the -version line, without its newline
  std::chrono::system_clock::time_point startedAt;
  std::chrono::system_clock::time_point endedAt;
  int exitStatus = 0;           // for an end by a signal, 128 + the signal
  std::optional<int> signal;    // the signal that ended the process
  std::string message;          // the run's last line, without the prefix
  bool dryRun = false;
  bool check = false;           // -check: the checks of a run, nothing done
};

// One peer's check in a run with -check.
struct CheckRecord {
  std::string peer;    // "options", "accounts file", "store", "mailbox", "service"
  std::string result;  // what the check found: the progress line after "check: PEER "
};

struct ReportRecord {
  RunRecord run;
  std::vector<AccountRecord> accounts;
  StoreRecord store;
  int64_t mailboxRequests = 0;
  std::vector<CheckRecord> checks;  // in the order they passed
};

}  // namespace brimwell::cmd
