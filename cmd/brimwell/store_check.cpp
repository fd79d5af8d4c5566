/*
 * Opens the store handles first and then checks access with the same settings, handing a failure
 * to mongo::ExitWithStoreError; the caller owns the handles it gets back.
 */
#include "cmd/brimwell/store_check.hpp"

#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"

namespace brimwell::cmd {

std::unique_ptr<StoreHandles> mustReachStore(const context::Context& ctx, const mongo::Conf& conf,
                                             const std::string& first, const std::vector<std::string>& others) {
  auto handles = std::make_unique<StoreHandles>(conf, first, others);
  if (errors::Error err = mongo::CheckAccess(ctx, &conf)) mongo::ExitWithStoreError(err);
  return handles;
}

}  // namespace brimwell::cmd
