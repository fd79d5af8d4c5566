// The accounts file of a run (-accounts): the accounts that earlier runs
// registered for one service, tenant, store database and address pattern,
// kept so that later runs reuse them, finish what a stopped run left, and
// revoke their grants.
//
// A run holds the file's lock from Open until the process ends, so two runs
// never work on one file at once. Every change is one line appended to the
// file (ledger_records.hpp gives their form); a change that a later step
// relies on is on the disk before the step: an address's claim before its
// registration is sent, a registration before its confirm is sent, the confirm's start before the confirm, the tenant id
// before any grant. A confirmation is written at once but made durable by
// the next durable change or Sync, which the run calls before it hands out
// its result: a crash in between leaves the confirm's start, from which the
// next run recovers the account.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "internal/command/ledger/ledger_file.hpp"
#include "internal/command/ledger/ledger_records.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// What the accounts file is for, from the run's options.
struct LedgerSettings {
  std::string path;      // -accounts
  std::string base;      // -base
  std::string tenant;    // -tenant
  std::string database;  // -mongo-db
  std::string email;     // -email, the address pattern
  std::string password;  // -password; the file keeps only a check of it
  std::string tenantID;  // -tenant-id, when given
  bool readOnly = false;  // -revoke: the file must exist and is not written
};

// A registration's uid is another account's already (Ledger::Registered).
extern const errors::Error ErrSharedUID;

// Nothing when the header and tenant id of `content` are those of the run
// of `settings` (or there is no header), else the error that names each
// difference: "PATH holds the accounts of another setup: ...", PATH being
// settings.path. For readOnly only the tenant, the database and the tenant
// id count.
errors::Error checkLedgerSetup(const LedgerContent& content, const LedgerSettings& settings);

class Ledger {
 public:
  // Opens and locks the file (LedgerFile::Open; `waiting` gets the one line
  // a wait for another run's lock writes), reads it and checks it against
  // `settings`. Refused, and left as it was: a file that cannot be read
  // ("PATH line N: ..."), and one made for another base, tenant, database,
  // address pattern, password or tenant id ("PATH holds the accounts of
  // another setup: ..." naming each difference; for readOnly only the
  // tenant, the database and the tenant id count). Then, unless readOnly, a torn
  // last line is cut off, a whole last line without its line end gets it,
  // and a file without lines gets its header, durable before Open returns. An error wraps ErrLedgerLocked when the lock was
  // not had in time; any other error is the file's.
  static errors::Result<std::unique_ptr<Ledger>> Open(const context::Context& ctx, const LedgerSettings& settings,
                                                      const std::function<void(const std::string&)>& waiting);

  // What Open, as a writer, would meet at the file, changing nothing (for
  // -check): a file that exists must be readable and writable by this
  // process, is locked as a reader (Open's waits and refusals), read, and
  // checked against every setting; a missing one needs a folder in which it
  // can be created. Returns "PATH holds N accounts" or "PATH does not exist
  // yet: the run creates it". The lock is given back before it returns.
  static errors::Result<std::string> Check(const context::Context& ctx, const LedgerSettings& settings,
                                           const std::function<void(const std::string&)>& waiting);

  const std::string& path() const { return file_->path(); }

  // The accounts, in the order of their registration.
  std::vector<LedgerAccount> accounts() const;
  // The tenant id the file holds; empty when no run has recorded it.
  std::string tenantID() const;
  // The highest address number of any account, claimed and taken ones
  // included; 0 for none.
  int64_t highestNumber() const;
  // The first of `count` numbers past highestNumber(); an error when they
  // would go past kLedgerHighestNumber.
  errors::Result<int64_t> nextNumbers(int64_t count) const;
  // True when `email` is one of the file's accounts, in whatever state.
  bool holds(const std::string& email) const;

  // The changes, safe from several threads. Each fails, changing nothing in
  // the object, when the file cannot be written (LedgerFile::Append).
  // The registrations of `addresses` (address, number) are about to be
  // sent: claimed, durable on return with one fsync for all. Refused, with
  // nothing written, for an address that the file holds already.
  errors::Error Claim(const std::vector<std::pair<std::string, int64_t>>& addresses);
  // The service took `account`'s registration; durable on return. Refused,
  // with nothing written, when the file holds the address in another state
  // than claimed, or another address with its uid ("ADDRESS has the uid U of
  // OTHER").
  errors::Error Registered(const LedgerAccount& account);
  // The service holds the claimed address `email` already (it answered so to
  // its registration); durable on return.
  errors::Error Taken(const std::string& email);
  // `email`'s confirm is about to be sent; durable on return.
  errors::Error Confirming(const std::string& email);
  // The service confirmed `email`; with `durable`, on the disk on return.
  errors::Error Confirmed(const std::string& email, bool durable);
  // `email` can neither be confirmed nor used, for the reason `why`.
  errors::Error Stranded(const std::string& email, const std::string& why);
  // The tenant's id, durable on return; nothing is written when the file
  // holds it already, and an error when it holds another.
  errors::Error RecordTenantID(const std::string& tenantID);
  // Makes every change so far durable.
  errors::Error Sync();

 private:
  Ledger(std::unique_ptr<LedgerFile> file, LedgerContent content)
      : file_(std::move(file)), content_(std::move(content)) {}

  // Appends `line` and, once it is written, applies `change` to the account
  // `email` under the lock.
  errors::Error change(const std::string& email, const errors::Result<std::string>& line, bool durable,
                       const std::function<void(LedgerAccount&)>& apply);

  std::unique_ptr<LedgerFile> file_;
  mutable std::mutex mu_;
  LedgerContent content_;
};

// The first `count` confirmed accounts of `accounts` by address number
// (fewer when there are not that many).
std::vector<LedgerAccount> firstConfirmed(const std::vector<LedgerAccount>& accounts, int64_t count);

// The accounts registered and not confirmed yet, neither stranded.
std::vector<LedgerAccount> unconfirmed(const std::vector<LedgerAccount>& accounts);

// The accounts in `state`, in the file's order.
std::vector<LedgerAccount> inState(const std::vector<LedgerAccount>& accounts, AccountState state);

}  // namespace brimwell::cmd
