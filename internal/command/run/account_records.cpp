#include "internal/command/run/account_records.hpp"

namespace brimwell::cmd {

const char* recordsLabel(const std::string& accounts) {
  return isStorePool(accounts) ? "accounts pool" : "accounts file";
}

errors::Result<std::unique_ptr<AccountRecords>> openLedgerRecords(
    const context::Context& ctx, const LedgerSettings& settings, const std::function<void(const std::string&)>& waiting) {
  auto ledger = Ledger::Open(ctx, settings, waiting);
  if (!ledger.ok()) return ledger.error();
  return std::unique_ptr<AccountRecords>(std::make_unique<LedgerRecords>(std::move(*ledger)));
}

}  // namespace brimwell::cmd
