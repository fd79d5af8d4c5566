#include "internal/command/ledger/ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/command/ledger/password_check.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

// The differences between the file's header and tenant id and the run's
// settings, each as "-option "file's" there, "run's" here"; empty when none.
// A reader (-revoke) works on the tenant's grants only: the service, the
// addresses and the password are not its business.
errors::Result<std::vector<std::string>> differences(const LedgerContent& content, const LedgerSettings& s) {
  std::vector<std::string> out;
  const LedgerHeader& h = content.header;
  const struct {
    const char* option;
    const std::string* there;
    const std::string* here;
    bool forReaders;
  } texts[] = {
      {"-base", &h.base, &s.base, false},
      {"-tenant", &h.tenant, &s.tenant, true},
      {"-mongo-db", &h.database, &s.database, true},
      {"-email", &h.email, &s.email, false},
  };
  for (const auto& [option, there, here, forReaders] : texts) {
    // A reader with another -base but the same -tenant and -mongo-db passes; a writer with the
    // same settings is refused.
    if ((forReaders || !s.readOnly) && *there != *here) {
      out.push_back(format::Sprintf("%s %q there, %q here", option, *there, *here));
    }
  }
  // Compared only when both sides know the id: an empty one means it is not known yet, which is no
  // conflict.
  if (!content.tenantID.empty() && !s.tenantID.empty() && content.tenantID != s.tenantID) {
    out.push_back(format::Sprintf("-tenant-id %q there, %q here", content.tenantID, s.tenantID));
  }
  if (s.readOnly) return out;
  auto same = passwordMatches(h.passwordCheck, s.password);
  if (!same.ok()) return same.error();
  if (!*same) out.push_back("-password is not the one its accounts were registered with");
  return out;
}

}  // namespace

errors::Error checkLedgerSetup(const LedgerContent& content, const LedgerSettings& s) {
  if (!content.hasHeader) return {};
  auto differ = differences(content, s);
  if (!differ.ok()) return format::Errorf("%s line 1: %v", s.path, differ.error());
  if (differ->empty()) return {};
  std::string list;
  for (const std::string& d : *differ) list += (list.empty() ? "" : "; ") + d;
  return format::Errorf("%s holds the accounts of another setup: %s; give this run an accounts file of its own", s.path,
                        list);
}

namespace {

errors::Error writeHeader(LedgerFile& file, const LedgerSettings& s, LedgerContent& content) {
  auto check = makePasswordCheck(s.password);
  if (!check.ok()) return check.error();
  LedgerHeader header{kLedgerVersion, s.base, s.tenant, s.database, s.email, *check};
  auto line = headerLine(header);
  if (!line.ok()) return line.error();
  if (errors::Error err = file.Append(*line, /*durable=*/true)) return err;
  // Set only once the line is appended, so content never claims a header that the file lacks.
  content.hasHeader = true;
  content.header = std::move(header);
  return {};
}

}  // namespace

const errors::Error ErrSharedUID = errors::New("two accounts have one uid");

errors::Result<std::unique_ptr<Ledger>> Ledger::Open(const context::Context& ctx, const LedgerSettings& settings,
                                                     const std::function<void(const std::string&)>& waiting) {
  auto file = LedgerFile::Open(ctx, settings.path,
                               settings.readOnly ? LedgerFile::Access::kRead : LedgerFile::Access::kWrite, waiting);
  if (!file.ok()) return file.error();
  auto text = (*file)->ReadAll();
  if (!text.ok()) return text.error();
  auto content = readLedger(*text, settings.path);
  if (!content.ok()) return content.error();
  if (errors::Error err = checkLedgerSetup(*content, settings)) return err;
  if (!settings.readOnly) {
    if (content->tornTail) {
      if (errors::Error err = (*file)->CutTo(content->wholeLines)) return err;
      content->tornTail = false;
    }
    if (content->lastLineUnended) {
      if (errors::Error err = (*file)->Append("\n", /*durable=*/true)) return err;
      content->lastLineUnended = false;
    }
    if (!content->hasHeader) {
      if (errors::Error err = writeHeader(**file, settings, *content)) return err;
    }
  }
  return std::unique_ptr<Ledger>(new Ledger(std::move(*file), std::move(*content)));
}

errors::Result<std::string> Ledger::Check(const context::Context& ctx, const LedgerSettings& settings,
                                          const std::function<void(const std::string&)>& waiting) {
  const std::string& path = settings.path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      return format::Errorf("cannot create %s in %s: %s", path, folder, std::strerror(errno));
    }
    return format::Sprintf("%s does not exist yet: the run creates it", path);
  }
  auto file = LedgerFile::Open(ctx, path, LedgerFile::Access::kRead, waiting);
  if (!file.ok()) return file.error();
  if (access(path.c_str(), R_OK | W_OK) != 0) return format::Errorf("cannot open %s: %s", path, std::strerror(errno));
  auto text = (*file)->ReadAll();
  if (!text.ok()) return text.error();
  auto content = readLedger(*text, path);
  if (!content.ok()) return content.error();
  LedgerSettings writer = settings;
  writer.readOnly = false;
  if (errors::Error err = checkLedgerSetup(*content, writer)) return err;
  return format::Sprintf("%s holds %d accounts", path, content->accounts.size());
}

std::vector<LedgerAccount> Ledger::accounts() const {
  std::lock_guard<std::mutex> hold(mu_);
  return content_.accounts;
}

std::string Ledger::tenantID() const {
  std::lock_guard<std::mutex> hold(mu_);
  return content_.tenantID;
}

int64_t Ledger::highestNumber() const {
  std::lock_guard<std::mutex> hold(mu_);
  // Stays 0 when there are no accounts.
  int64_t highest = 0;
  for (const LedgerAccount& a : content_.accounts) highest = std::max(highest, a.number);
  return highest;
}

errors::Result<int64_t> Ledger::nextNumbers(int64_t count) const {
  const int64_t first = highestNumber() + 1;
  if (count > kLedgerHighestNumber - first + 1) {
    return format::Errorf("%s: %d more addresses would number past %d, the most an accounts file holds; give this "
                          "run a file of its own",
                          path(), count, kLedgerHighestNumber);
  }
  return first;
}

bool Ledger::holds(const std::string& email) const {
  std::lock_guard<std::mutex> hold(mu_);
  return content_.byEmail.count(email) != 0;
}

// Common path of the state changes for an account already in the ledger. `line` may carry the
// error of building it, which is returned before anything is touched. `apply` runs with mu_ held,
// so it must not call the Ledger's locking methods.
errors::Error Ledger::change(const std::string& email, const errors::Result<std::string>& line, bool durable,
                             const std::function<void(LedgerAccount&)>& apply) {
  if (!line.ok()) return line.error();
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (content_.byEmail.count(email) == 0) return format::Errorf("%s is not an account of %s", email, path());
  }
  // Written outside the object's lock, so that the fsyncs of several
  // threads' lines can be one.
  if (errors::Error err = file_->Append(*line, durable)) return err;
  std::lock_guard<std::mutex> hold(mu_);
  // The position is looked up again because accounts may have been added, and the vector moved,
  // while mu_ was free.
  apply(content_.accounts[content_.byEmail.at(email)]);
  return {};
}

errors::Error Ledger::Claim(const std::vector<std::pair<std::string, int64_t>>& addresses) {
  std::string lines;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [email, number] : addresses) {
      if (content_.byEmail.count(email) != 0) return format::Errorf("%s is an account of %s already", email, path());
      auto line = claimedLine(email, number);
      if (!line.ok()) return line.error();
      lines += *line;
    }
  }
  // One write: the claims are whole in the file or, after a crash inside
  // it, the last of them torn, which no registration went out for.
  if (errors::Error err = file_->Append(lines, /*durable=*/true)) return err;
  std::lock_guard<std::mutex> hold(mu_);
  for (const auto& [email, number] : addresses) {
    content_.byEmail[email] = content_.accounts.size();
    LedgerAccount account;
    account.email = email;
    account.number = number;
    account.state = AccountState::kClaimed;
    content_.accounts.push_back(std::move(account));
  }
  return {};
}

errors::Error Ledger::Registered(const LedgerAccount& account) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto known = content_.byEmail.find(account.email);
    if (known != content_.byEmail.end() && content_.accounts[known->second].state != AccountState::kClaimed) {
      return format::Errorf("%s is an account of %s already", account.email, path());
    }
    if (auto other = content_.byUID.find(account.uid); other != content_.byUID.end()) {
      return errors::Wrap(format::Sprintf("%s has the uid %q of %s: the service gave two accounts one uid",
                                          account.email, account.uid, content_.accounts[other->second].email),
                          ErrSharedUID);
    }
  }
  if (errors::Error err = checkLedgerID("uid", account.uid)) return err;
  auto line = registeredLine(account);
  if (!line.ok()) return line.error();
  if (errors::Error err = file_->Append(*line, /*durable=*/true)) return err;
  std::lock_guard<std::mutex> hold(mu_);
  auto known = content_.byEmail.find(account.email);
  if (known == content_.byEmail.end()) {
    known = content_.byEmail.emplace(account.email, content_.accounts.size()).first;
    content_.accounts.emplace_back();
  }
  content_.accounts[known->second] = account;
  content_.accounts[known->second].state = AccountState::kRegistered;
  content_.byUID[account.uid] = known->second;
  return {};
}

errors::Error Ledger::Taken(const std::string& email) {
  return change(email, takenLine(email), /*durable=*/true, [](LedgerAccount& a) { a.state = AccountState::kTaken; });
}

errors::Error Ledger::Confirming(const std::string& email) {
  return change(email, confirmingLine(email), /*durable=*/true,
                [](LedgerAccount& a) { a.state = AccountState::kConfirming; });
}

errors::Error Ledger::Confirmed(const std::string& email, bool durable) {
  return change(email, confirmedLine(email), durable, [](LedgerAccount& a) { a.state = AccountState::kConfirmed; });
}

errors::Error Ledger::Stranded(const std::string& email, const std::string& why) {
  // Capturing `why` by reference is enough, since change calls the function before it returns. The
  // line is not asked to be durable.
  return change(email, strandedLine(email, why), /*durable=*/false, [&why](LedgerAccount& a) {
    a.state = AccountState::kStranded;
    a.strandedWhy = why;
  });
}

// Records the tenant id once: the same id again succeeds without writing, and a different one is
// an error, so a ledger never mixes the accounts of two tenant ids.
errors::Error Ledger::RecordTenantID(const std::string& tenantID) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (content_.tenantID == tenantID) return {};
    if (!content_.tenantID.empty()) {
      return format::Errorf("%s holds the accounts of tenant id %q, and the store gives %q for the tenant", path(),
                            content_.tenantID, tenantID);
    }
  }
  auto line = tenantIDLine(tenantID);
  if (!line.ok()) return line.error();
  if (errors::Error err = file_->Append(*line, /*durable=*/true)) return err;
  std::lock_guard<std::mutex> hold(mu_);
  content_.tenantID = tenantID;
  return {};
}

errors::Error Ledger::Sync() { return file_->Sync(); }

// Returns copies of the confirmed accounts with the lowest numbers, in ascending order. Confirmed
// numbers 5, 2 and 9 with a count of 2 give 2 and 5.
std::vector<LedgerAccount> firstConfirmed(const std::vector<LedgerAccount>& accounts, int64_t count) {
  std::vector<LedgerAccount> confirmed;
  for (const LedgerAccount& a : accounts) {
    if (a.state == AccountState::kConfirmed) confirmed.push_back(a);
  }
  std::sort(confirmed.begin(), confirmed.end(),
            [](const LedgerAccount& a, const LedgerAccount& b) { return a.number < b.number; });
  // A negative count means no limit and 0 gives an empty list. The sign is tested first because a
  // negative value cast to size_t would become huge.
  if (count >= 0 && confirmed.size() > static_cast<size_t>(count)) confirmed.resize(static_cast<size_t>(count));
  return confirmed;
}

std::vector<LedgerAccount> inState(const std::vector<LedgerAccount>& accounts, AccountState state) {
  std::vector<LedgerAccount> out;
  for (const LedgerAccount& a : accounts) {
    if (a.state == state) out.push_back(a);
  }
  return out;
}

// Picks the accounts whose confirmation is still open, in the order given; confirmed and stranded
// ones are left out. kConfirming counts as open because that line records a confirmation begun,
// not one completed.
std::vector<LedgerAccount> unconfirmed(const std::vector<LedgerAccount>& accounts) {
  std::vector<LedgerAccount> out;
  for (const LedgerAccount& a : accounts) {
    if (a.state == AccountState::kRegistered || a.state == AccountState::kConfirming) out.push_back(a);
  }
  return out;
}

}  // namespace brimwell::cmd
