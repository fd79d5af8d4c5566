// The records of a run's accounts, kept across runs: what the run reads of
// them and the changes it makes as its accounts go through their steps.
// Two forms: the accounts file (-accounts FILE, LedgerRecords) and the pool
// in the store (-accounts store:NAME, PoolRecords in pool_records.hpp),
// which many runs fill at once and which the flow fills through its
// StorePool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/pool/store_pool.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// What messages call the records of the -accounts value `accounts`: "accounts
// pool" for a pool in the store, "accounts file" for a file.
const char* recordsLabel(const std::string& accounts);

class AccountRecords {
 public:
  virtual ~AccountRecords() = default;

  // Where the records are, as messages name them.
  virtual const std::string& path() const = 0;
  // What messages call them: recordsLabel(path()).
  const char* label() const { return recordsLabel(path()); }
  // The accounts, in the order of their registration.
  virtual std::vector<LedgerAccount> accounts() const = 0;
  // The tenant id recorded; empty when no run has recorded it.
  virtual std::string tenantID() const = 0;
  // The highest address number of any account, claimed and taken ones
  // included; 0 for none.
  virtual int64_t highestNumber() const = 0;
  // The first of `count` new numbers past highestNumber(); an error when
  // they would go past the highest number the records hold.
  virtual errors::Result<int64_t> nextNumbers(int64_t count) const = 0;
  // True when `email` is one of the accounts, in whatever state.
  virtual bool holds(const std::string& email) const = 0;

  // The changes, safe from several threads, as the Ledger has them: each is
  // kept before the step that relies on it. A registration is claimed
  // before it is sent; an address the service answers it holds already is
  // taken; Registered refuses a uid of another account.
  virtual errors::Error Claim(const std::vector<std::pair<std::string, int64_t>>& addresses) = 0;
  virtual errors::Error Registered(const LedgerAccount& account) = 0;
  virtual errors::Error Taken(const std::string& email) = 0;
  virtual errors::Error Confirming(const std::string& email) = 0;
  virtual errors::Error Confirmed(const std::string& email, bool durable) = 0;
  virtual errors::Error Stranded(const std::string& email, const std::string& why) = 0;
  virtual errors::Error RecordTenantID(const std::string& tenantID) = 0;
  virtual errors::Error Sync() = 0;

  // The uid of every account that has one, each to `each` (-revoke).
  virtual errors::Error EachUID(const std::function<void(const std::string& uid)>& each) {
    for (const LedgerAccount& a : accounts()) {
      if (!a.uid.empty()) each(a.uid);
    }
    return {};
  }
  // The pool in the store these records are, or null for a file.
  virtual StorePool* pool() { return nullptr; }
};

// Opens the records of `settings` for a run; `waiting` gets the one line a
// wait for another run writes. Errors as Ledger::Open has them.
using OpenRecords = std::function<errors::Result<std::unique_ptr<AccountRecords>>(
    const context::Context& ctx, const LedgerSettings& settings, const std::function<void(const std::string&)>& waiting)>;

// The accounts file: a Ledger behind AccountRecords.
class LedgerRecords final : public AccountRecords {
 public:
  explicit LedgerRecords(std::unique_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}

  const std::string& path() const override { return ledger_->path(); }
  std::vector<LedgerAccount> accounts() const override { return ledger_->accounts(); }
  std::string tenantID() const override { return ledger_->tenantID(); }
  int64_t highestNumber() const override { return ledger_->highestNumber(); }
  errors::Result<int64_t> nextNumbers(int64_t count) const override { return ledger_->nextNumbers(count); }
  bool holds(const std::string& email) const override { return ledger_->holds(email); }

  errors::Error Claim(const std::vector<std::pair<std::string, int64_t>>& addresses) override {
    return ledger_->Claim(addresses);
  }
  errors::Error Registered(const LedgerAccount& account) override { return ledger_->Registered(account); }
  errors::Error Taken(const std::string& email) override { return ledger_->Taken(email); }
  errors::Error Confirming(const std::string& email) override { return ledger_->Confirming(email); }
  errors::Error Confirmed(const std::string& email, bool durable) override {
    return ledger_->Confirmed(email, durable);
  }
  errors::Error Stranded(const std::string& email, const std::string& why) override {
    return ledger_->Stranded(email, why);
  }
  errors::Error RecordTenantID(const std::string& tenantID) override { return ledger_->RecordTenantID(tenantID); }
  errors::Error Sync() override { return ledger_->Sync(); }

 private:
  std::unique_ptr<Ledger> ledger_;
};

// Ledger::Open behind OpenRecords.
errors::Result<std::unique_ptr<AccountRecords>> openLedgerRecords(
    const context::Context& ctx, const LedgerSettings& settings, const std::function<void(const std::string&)>& waiting);

}  // namespace brimwell::cmd
