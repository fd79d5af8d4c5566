#include "internal/command/ledger/ledger_records.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/jsonrecord/json_record.hpp"

namespace brimwell::cmd {
namespace {

// Every member a line may have; which kind it is comes from the members set.
struct LedgerLine {
  int64_t AccountsFile = 0;
  std::string Base, Tenant, Database, Email, PasswordCheck;
  std::string TenantID;
  std::string Claimed, Registered, Taken;
  int64_t Number = 0;
  std::string UID, ChallengeID;
  int64_t At = 0, ExpiresIn = 0;
  std::string Confirming, Confirmed, Stranded, Why;
};

}  // namespace
}  // namespace brimwell::cmd

namespace brimwell::jsonrecord {

using cmd::LedgerLine;

// These specialisations must stand in the namespace of their templates and before the first
// Decode<LedgerLine>, which is why the namespaces around them are closed and opened again.
template <> inline constexpr bool kIsRecord<LedgerLine> = true;

template <>
struct Table<LedgerLine> {
  static constexpr const char* kName = "accounts record";
  static constexpr Field<LedgerLine> kFields[] = {
      Member<&LedgerLine::AccountsFile>("accounts_file"), Member<&LedgerLine::Base>("base"),
      Member<&LedgerLine::Tenant>("tenant"), Member<&LedgerLine::Database>("database"),
      Member<&LedgerLine::Email>("email"), Member<&LedgerLine::PasswordCheck>("password_check"),
      Member<&LedgerLine::TenantID>("tenant_id"), Member<&LedgerLine::Claimed>("claimed"),
      Member<&LedgerLine::Registered>("registered"), Member<&LedgerLine::Taken>("taken"),
      Member<&LedgerLine::Number>("n"), Member<&LedgerLine::UID>("uid"),
      Member<&LedgerLine::ChallengeID>("challenge_id"), Member<&LedgerLine::At>("at"),
      Member<&LedgerLine::ExpiresIn>("expires_in"), Member<&LedgerLine::Confirming>("confirming"),
      Member<&LedgerLine::Confirmed>("confirmed"), Member<&LedgerLine::Stranded>("stranded"),
      Member<&LedgerLine::Why>("why")};
};

}  // namespace brimwell::jsonrecord

namespace brimwell::cmd {
namespace {

using ordered = nlohmann::ordered_json;

enum class Kind {
  kNone, kHeader, kTenantID, kClaimed, kRegistered, kTaken, kConfirming, kConfirmed, kStranded, kSeveral
};

Kind kindOf(const LedgerLine& line) {
  const std::pair<bool, Kind> kinds[] = {
      {line.AccountsFile != 0, Kind::kHeader},       {!line.TenantID.empty(), Kind::kTenantID},
      {!line.Claimed.empty(), Kind::kClaimed},       {!line.Registered.empty(), Kind::kRegistered},
      {!line.Taken.empty(), Kind::kTaken},           {!line.Confirming.empty(), Kind::kConfirming},
      {!line.Confirmed.empty(), Kind::kConfirmed},   {!line.Stranded.empty(), Kind::kStranded},
  };
  Kind kind = Kind::kNone;
  for (const auto& [set, k] : kinds) {
    if (!set) continue;
    if (kind != Kind::kNone) return Kind::kSeveral;
    kind = k;
  }
  return kind;
}

// Why `email` numbered `number` is no address that a run with the file's
// header could have claimed; empty when it is one.
errors::Error checkAddress(const LedgerContent& content, const std::string& email, int64_t number) {
  if (number < 1 || number > kLedgerHighestNumber) {
    return format::Errorf("%s has the number %d, outside 1 to %d", email, number, kLedgerHighestNumber);
  }
  if (!addressOfNumber(content.header.email, number, email)) {
    return format::Errorf("%s is not the address that the pattern %q gives the number %d", email,
                          content.header.email, number);
  }
  return {};
}

errors::Error applyClaimed(const LedgerLine& line, LedgerContent& content) {
  if (content.byEmail.count(line.Claimed) != 0) return format::Errorf("%s claimed a second time", line.Claimed);
  if (errors::Error err = checkAddress(content, line.Claimed, line.Number)) return err;
  LedgerAccount account;
  account.email = line.Claimed;
  account.number = line.Number;
  account.state = AccountState::kClaimed;
  content.byEmail[account.email] = content.accounts.size();
  content.accounts.push_back(std::move(account));
  return {};
}

// A registration, of an address claimed before or (in a file of a run that
// claimed nothing) of a new one.
errors::Error applyRegistered(const LedgerLine& line, LedgerContent& content) {
  auto known = content.byEmail.find(line.Registered);
  if (known != content.byEmail.end() && content.accounts[known->second].state != AccountState::kClaimed) {
    return format::Errorf("%s registered a second time", line.Registered);
  }
  if (line.Number < 1) return format::Errorf("%s registered without its number", line.Registered);
  if (known != content.byEmail.end() && content.accounts[known->second].number != line.Number) {
    return format::Errorf("%s registered with the number %d, claimed with %d", line.Registered, line.Number,
                          content.accounts[known->second].number);
  }
  if (errors::Error err = checkAddress(content, line.Registered, line.Number)) return err;
  if (line.UID.empty()) return format::Errorf("%s registered without its uid", line.Registered);
  if (errors::Error err = checkLedgerID("uid", line.UID)) return format::Errorf("%s: %w", line.Registered, err);
  if (errors::Error err = checkLedgerID("challenge_id", line.ChallengeID)) {
    return format::Errorf("%s: %w", line.Registered, err);
  }
  if (auto other = content.byUID.find(line.UID); other != content.byUID.end()) {
    return format::Errorf("%s has the uid %q of %s", line.Registered, line.UID, content.accounts[other->second].email);
  }
  if (known == content.byEmail.end()) {
    known = content.byEmail.emplace(line.Registered, content.accounts.size()).first;
    content.accounts.emplace_back();
  }
  LedgerAccount& account = content.accounts[known->second];
  account.email = line.Registered;
  account.number = line.Number;
  account.uid = line.UID;
  account.challengeID = line.ChallengeID;
  account.registeredAt = line.At;
  account.expiresIn = line.ExpiresIn;
  account.state = AccountState::kRegistered;
  content.byUID[account.uid] = known->second;
  return {};
}

// A change of an address's state: `from` lists the states it may follow.
errors::Error applyChange(const std::string& email, AccountState to, std::initializer_list<AccountState> from,
                          const LedgerLine& line, LedgerContent& content) {
  auto known = content.byEmail.find(email);
  if (known == content.byEmail.end()) return format::Errorf("%s was never registered", email);
  LedgerAccount& account = content.accounts[known->second];
  if (std::find(from.begin(), from.end(), account.state) == from.end()) {
    return format::Errorf("%s is %s already", email, accountStateName(account.state));
  }
  account.state = to;
  if (to == AccountState::kStranded) account.strandedWhy = line.Why;
  return {};
}

// Applies one line (not the header) to `content`; an error says what is wrong with it.
errors::Error applyLine(const LedgerLine& line, Kind kind, LedgerContent& content) {
  using S = AccountState;
  switch (kind) {
    case Kind::kTenantID:
      if (errors::Error err = checkLedgerID("tenant_id", line.TenantID)) return err;
      if (!content.tenantID.empty() && content.tenantID != line.TenantID) {
        return format::Errorf("a second tenant id %q after %q", line.TenantID, content.tenantID);
      }
      content.tenantID = line.TenantID;
      return {};
    case Kind::kClaimed:
      return applyClaimed(line, content);
    case Kind::kRegistered:
      return applyRegistered(line, content);
    case Kind::kTaken:
      return applyChange(line.Taken, S::kTaken, {S::kClaimed}, line, content);
    case Kind::kConfirming:
      return applyChange(line.Confirming, S::kConfirming, {S::kRegistered, S::kConfirming}, line, content);
    case Kind::kConfirmed:
      return applyChange(line.Confirmed, S::kConfirmed, {S::kRegistered, S::kConfirming}, line, content);
    default:
      return applyChange(line.Stranded, S::kStranded, {S::kClaimed, S::kRegistered, S::kConfirming}, line, content);
  }
}

errors::Error readHeader(const LedgerLine& line, LedgerContent& content) {
  // Checked first, since another version may have other members and should be refused for its
  // version, not for what it seems to lack.
  if (line.AccountsFile != kLedgerVersion) {
    return format::Errorf("accounts file version %d; this brimwell reads version %d", line.AccountsFile,
                          kLedgerVersion);
  }
  // The database is not in this list and may be empty.
  if (line.Base.empty() || line.Tenant.empty() || line.Email.empty() || line.PasswordCheck.empty()) {
    return errors::New("the header lacks base, tenant, email or password_check");
  }
  content.hasHeader = true;
  // The values are matched by position, and strings swapped by mistake would still compile, so
  // keep the order of LedgerHeader's fields.
  content.header = {line.AccountsFile, line.Base, line.Tenant, line.Database, line.Email, line.PasswordCheck};
  return {};
}

errors::Error readLine(std::string_view text, size_t number, LedgerContent& content) {
  auto line = jsonrecord::Decode<LedgerLine>(text);
  if (!line.ok()) return line.error();
  const Kind kind = kindOf(*line);
  // `number` counts from 1. The header is demanded on the first line and refused on any other.
  if (number == 1) {
    if (kind != Kind::kHeader) return errors::New("not an accounts file: it does not begin with its header");
    return readHeader(*line, content);
  }
  if (kind == Kind::kHeader) return errors::New("a second header");
  if (kind == Kind::kNone || kind == Kind::kSeveral) return errors::New("not an accounts record");
  return applyLine(*line, kind, content);
}

// dump without an indent escapes line breaks inside strings, so a value that holds one still gives
// a single line. It throws on text that is not UTF-8, which becomes an error here before anything
// is written.
errors::Result<std::string> dumpLine(const ordered& line) {
  try {
    return line.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return errors::New("a value is not UTF-8, which the accounts file cannot hold exactly");
  }
}

}  // namespace

errors::Result<LedgerContent> readLedger(std::string_view text, const std::string& path) {
  LedgerContent content;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const bool unended = end == std::string_view::npos;
    if (unended) end = text.size();
    ++number;
    const std::string_view line = text.substr(at, end - at);
    // A last line without its line end is whole when it is a whole JSON
    // object (a write cut short cannot be: it lacks its closing brace), and
    // read as any line; anything else there is a write cut short.
    if (unended && !jsonrecord::Decode<LedgerLine>(line).ok()) {
      content.tornTail = true;
      break;
    }
    content.lastLineUnended = unended;
    errors::Error err = line.empty() ? errors::New("an empty line") : readLine(line, number, content);
    if (err) return format::Errorf("%s line %d: %v", path, number, err);
    at = std::min(end + 1, text.size());
    content.wholeLines = static_cast<off_t>(at);
  }
  return content;
}

bool addressOfNumber(std::string_view pattern, int64_t n, std::string_view address) {
  // The numbering of the run's addresses (runner/addresses), which the
  // ledger does not include: "{n}" is the number, and a pattern without it
  // numbers as if "+{n}" stood before its last "@".
  constexpr std::string_view kNumber = "{n}";
  if (n == 1 && pattern == address && pattern.find(kNumber) == std::string_view::npos) return true;
  std::string numbered(pattern);
  if (numbered.find(kNumber) == std::string::npos) {
    const size_t at = numbered.rfind('@');
    numbered.insert(at == std::string::npos ? numbered.size() : at, "+" + std::string(kNumber));
  }
  const std::string number = std::to_string(n);
  for (size_t at = numbered.find(kNumber); at != std::string::npos; at = numbered.find(kNumber, at + number.size())) {
    numbered.replace(at, kNumber.size(), number);
  }
  return numbered == address;
}

errors::Error checkLedgerID(std::string_view name, std::string_view id) {
  if (format::EscapeControls(id) == id) return {};
  return format::Errorf("%s holds control characters: %s", name, format::Printable(id));
}

const char* accountStateName(AccountState state) {
  switch (state) {
    case AccountState::kClaimed: return "claimed";
    case AccountState::kRegistered: return "registered";
    case AccountState::kConfirming: return "confirming";
    case AccountState::kConfirmed: return "confirmed";
    case AccountState::kTaken: return "taken";
    case AccountState::kStranded: return "stranded";
  }
  return "unknown";
}

errors::Result<std::string> headerLine(const LedgerHeader& h) {
  return dumpLine(ordered{{"accounts_file", h.version}, {"base", h.base},         {"tenant", h.tenant},
                          {"database", h.database},     {"email", h.email},       {"password_check", h.passwordCheck}});
}

errors::Result<std::string> tenantIDLine(const std::string& tenantID) { return dumpLine(ordered{{"tenant_id", tenantID}}); }

errors::Result<std::string> claimedLine(const std::string& email, int64_t number) {
  return dumpLine(ordered{{"claimed", email}, {"n", number}});
}

errors::Result<std::string> takenLine(const std::string& email) { return dumpLine(ordered{{"taken", email}}); }

// The account needs a number of at least 1 and a uid: applyLine refuses a line without them, and
// with it the whole file.
errors::Result<std::string> registeredLine(const LedgerAccount& a) {
  return dumpLine(ordered{{"registered", a.email}, {"n", a.number},         {"uid", a.uid},
                          {"challenge_id", a.challengeID}, {"at", a.registeredAt}, {"expires_in", a.expiresIn}});
}

// An empty email must not be written here or in the two functions below, because kindOf would find
// no kind in the line.
errors::Result<std::string> confirmingLine(const std::string& email) { return dumpLine(ordered{{"confirming", email}}); }

errors::Result<std::string> confirmedLine(const std::string& email) { return dumpLine(ordered{{"confirmed", email}}); }

errors::Result<std::string> strandedLine(const std::string& email, const std::string& why) {
  return dumpLine(ordered{{"stranded", email}, {"why", why}});
}

}  // namespace brimwell::cmd
