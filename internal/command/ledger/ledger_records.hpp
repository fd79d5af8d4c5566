// The lines of an accounts file: JSON objects, one a line, each ended by
// "\n", the first one the header. A line's kind is the one member of its
// kind that it has:
//
//   {"accounts_file":1,"base":B,"tenant":T,"database":D,"email":PATTERN,
//    "password_check":C}                 the header (format version 1)
//   {"tenant_id":ID}                     the tenant's id, once a run knew it
//   {"claimed":ADDRESS,"n":N}            its registration is about to be sent
//   {"registered":ADDRESS,"n":N,"uid":U,"challenge_id":C,"at":MS,"expires_in":S}
//                                        the service took the registration;
//                                        "at" is when it was sent (ms since
//                                        the Unix epoch), N the address's number
//   {"taken":ADDRESS}                    the service holds the address already
//   {"confirming":ADDRESS}               its confirm is about to be sent
//   {"confirmed":ADDRESS}                the service confirmed it
//   {"stranded":ADDRESS,"why":TEXT}      it can be neither confirmed nor used
//
// Members a line does not need are ignored. Reading checks that the lines
// make sense together and could have been written by a run: one header
// first; every other line about an address claimed or registered on an
// earlier line; each address the one that the header's pattern gives for its
// number, claimed and registered once; numbers from 1 to
// kLedgerHighestNumber; no uid of two addresses, nor one holding a control
// or bidirectional-text character; one tenant id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

struct LedgerHeader {
  int64_t version = 0;
  std::string base;
  std::string tenant;
  std::string database;
  std::string email;  // the address pattern
  std::string passwordCheck;
};

// Where an address stands. kClaimed: its registration may have been sent
// and its answer never came, so the service may hold it; it is never
// registered again. kTaken: the service answered that it holds the address.
enum class AccountState { kClaimed, kRegistered, kConfirming, kConfirmed, kTaken, kStranded };

// The state's name as the file and the report write it ("claimed", ...).
const char* accountStateName(AccountState state);

struct LedgerAccount {
  std::string email;
  int64_t number = 0;
  std::string uid;
  std::string challengeID;
  int64_t registeredAt = 0;  // ms since the Unix epoch, when the registration was sent
  int64_t expiresIn = 0;     // seconds the service keeps the challenge; 0 when it did not say
  AccountState state = AccountState::kRegistered;  // kClaimed and kTaken have no uid
  std::string strandedWhy;
};

// What the lines of a file say.
struct LedgerContent {
  bool hasHeader = false;
  LedgerHeader header;
  std::string tenantID;
  std::vector<LedgerAccount> accounts;  // in the order of their "claimed" or "registered" lines
  std::map<std::string, size_t> byEmail;  // index into accounts
  std::map<std::string, size_t> byUID;    // index into accounts, of those with a uid
  off_t wholeLines = 0;  // the bytes up to the end of the last whole line
  bool tornTail = false;  // bytes after that: a last line cut short, to be cut off
  bool lastLineUnended = false;  // the last line is whole but lacks its "\n"
};

inline constexpr int64_t kLedgerVersion = 1;

// The highest address number a file holds: far above any pool, and far
// enough below INT64_MAX that no number a run adds can overflow.
inline constexpr int64_t kLedgerHighestNumber = 999999999;

// Reads `text`, the whole file at `path` (named in errors). A last line
// without its line end is a line when it reads as one whole record
// (lastLineUnended), else a write cut short, left out (tornTail); any other
// line that cannot be read, and one that no run could have written, is an
// error "PATH line N: ...". An empty text is a file without lines.
errors::Result<LedgerContent> readLedger(std::string_view text, const std::string& path);

// The address that `pattern` gives the number `n` in a file: "{n}" replaced
// by it, or "+N" put before the last "@" of a pattern without "{n}"; for 1,
// the bare pattern too (a run of one account registers that).
bool addressOfNumber(std::string_view pattern, int64_t n, std::string_view address);

// Why `uid` (as the service gave it) may not stand in the file; empty when
// it may. A uid holding a control or bidirectional-text character could
// forge lines wherever it is shown.
errors::Error checkLedgerID(std::string_view name, std::string_view id);

// The lines, each ended by "\n". A text that JSON cannot carry exactly (not
// UTF-8) is an error naming the member.
errors::Result<std::string> headerLine(const LedgerHeader& header);
errors::Result<std::string> tenantIDLine(const std::string& tenantID);
errors::Result<std::string> claimedLine(const std::string& email, int64_t number);
errors::Result<std::string> registeredLine(const LedgerAccount& account);
errors::Result<std::string> takenLine(const std::string& email);
errors::Result<std::string> confirmingLine(const std::string& email);
errors::Result<std::string> confirmedLine(const std::string& email);
errors::Result<std::string> strandedLine(const std::string& email, const std::string& why);

}  // namespace brimwell::cmd
