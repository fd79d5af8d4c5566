/*
 * Translates between the text of the accounts file, one JSON object per line, and the
 * LedgerContent in memory. Reading splits the text at its line ends, decodes each line, tells its
 * kind from the members that are set, and replays it onto the content, so the order of lines
 * matters: a header comes first, and an account is registered before anything else is said of it.
 * The first line that breaks a rule ends the reading with its number. Writing goes through one
 * dump function, and its member names must match the table that the decoder uses.
 */
#include "internal/command/ledger/ledger_records.hpp"

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/jsonrecord/json_record.hpp"

namespace brimwell::cmd {
namespace {

// Every member a line may have; which kind it is comes from the members set.
struct LedgerLine {
  // Zero and the empty string stand for a member that is not set, so the code below cannot tell
  // such a value from a missing member.
  int64_t AccountsFile = 0;
  std::string Base, Tenant, Database, Email, PasswordCheck;
  std::string TenantID;
  std::string Registered;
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
  // These names are the file's format: with one changed, files already written no longer read the
  // same.
  static constexpr Field<LedgerLine> kFields[] = {
      Member<&LedgerLine::AccountsFile>("accounts_file"), Member<&LedgerLine::Base>("base"),
      Member<&LedgerLine::Tenant>("tenant"), Member<&LedgerLine::Database>("database"),
      Member<&LedgerLine::Email>("email"), Member<&LedgerLine::PasswordCheck>("password_check"),
      Member<&LedgerLine::TenantID>("tenant_id"), Member<&LedgerLine::Registered>("registered"),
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

enum class Kind { kNone, kHeader, kTenantID, kRegistered, kConfirming, kConfirmed, kStranded, kSeveral };

// Exactly one of six members must be set. A line with only "n" is kNone, and one with both
// "confirmed" and "stranded" is kSeveral. Extra members that name no kind are let through here, so
// "confirmed" with "n" is still kConfirmed.
Kind kindOf(const LedgerLine& line) {
  const std::pair<bool, Kind> kinds[] = {
      {line.AccountsFile != 0, Kind::kHeader},         {!line.TenantID.empty(), Kind::kTenantID},
      {!line.Registered.empty(), Kind::kRegistered},   {!line.Confirming.empty(), Kind::kConfirming},
      {!line.Confirmed.empty(), Kind::kConfirmed},     {!line.Stranded.empty(), Kind::kStranded},
  };
  Kind kind = Kind::kNone;
  for (const auto& [set, k] : kinds) {
    if (!set) continue;
    if (kind != Kind::kNone) return Kind::kSeveral;
    kind = k;
  }
  return kind;
}

// Applies one line (not the header) to `content`; an error says what is wrong with it.
errors::Error applyLine(const LedgerLine& line, Kind kind, LedgerContent& content) {
  if (kind == Kind::kTenantID) {
    // The same id a second time is accepted; only a different one is an error.
    if (!content.tenantID.empty() && content.tenantID != line.TenantID) {
      return format::Errorf("a second tenant id %q after %q", line.TenantID, content.tenantID);
    }
    content.tenantID = line.TenantID;
    return {};
  }
  if (kind == Kind::kRegistered) {
    if (content.byEmail.count(line.Registered) != 0) return format::Errorf("%s registered a second time", line.Registered);
    if (line.Number < 1) return format::Errorf("%s registered without its number", line.Registered);
    if (line.UID.empty()) return format::Errorf("%s registered without its uid", line.Registered);
    LedgerAccount account;
    account.email = line.Registered;
    account.number = line.Number;
    account.uid = line.UID;
    account.challengeID = line.ChallengeID;
    account.registeredAt = line.At;
    account.expiresIn = line.ExpiresIn;
    // The size before push_back is the index of the new account, 2 for the third one. An index
    // stays right when the vector moves its elements, where a pointer would not.
    content.byEmail[account.email] = content.accounts.size();
    content.accounts.push_back(std::move(account));
    return {};
  }
  const std::string& email = kind == Kind::kConfirming ? line.Confirming
                             : kind == Kind::kConfirmed ? line.Confirmed
                                                        : line.Stranded;
  auto known = content.byEmail.find(email);
  if (known == content.byEmail.end()) return format::Errorf("%s was never registered", email);
  LedgerAccount& account = content.accounts[known->second];
  // Confirmed and stranded are final. A repeated "confirming" is allowed, so a run can try again
  // after a stop between that line and the confirmation, and an account may also go straight from
  // registered to either final state.
  if (account.state == AccountState::kConfirmed || account.state == AccountState::kStranded) {
    return format::Errorf("%s is %s already", email, account.state == AccountState::kConfirmed ? "confirmed" : "stranded");
  }
  if (kind == Kind::kConfirming) account.state = AccountState::kConfirming;
  if (kind == Kind::kConfirmed) account.state = AccountState::kConfirmed;
  if (kind == Kind::kStranded) {
    account.state = AccountState::kStranded;
    account.strandedWhy = line.Why;
  }
  return {};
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

// `wholeLines` is the length up to the last accepted line end. With a header of 100 bytes, its
// line end included, and 20 more bytes without one, it is 100 and tornTail is set. The tail is not
// decoded, even if it is complete JSON. Empty text gives content without a header and no error.
errors::Result<LedgerContent> readLedger(std::string_view text, const std::string& path) {
  LedgerContent content;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      content.tornTail = true;
      break;
    }
    ++number;
    const std::string_view line = text.substr(at, end - at);
    errors::Error err = line.empty() ? errors::New("an empty line") : readLine(line, number, content);
    if (err) return format::Errorf("%s line %d: %v", path, number, err);
    at = end + 1;
    content.wholeLines = static_cast<off_t>(at);
  }
  return content;
}

errors::Result<std::string> headerLine(const LedgerHeader& h) {
  return dumpLine(ordered{{"accounts_file", h.version}, {"base", h.base},         {"tenant", h.tenant},
                          {"database", h.database},     {"email", h.email},       {"password_check", h.passwordCheck}});
}

errors::Result<std::string> tenantIDLine(const std::string& tenantID) { return dumpLine(ordered{{"tenant_id", tenantID}}); }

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
