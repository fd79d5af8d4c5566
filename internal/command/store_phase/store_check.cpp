#include "internal/command/store_phase/store_check.hpp"

#include <thread>

#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"

namespace brimwell::cmd {

std::unique_ptr<StoreHandles> mustReachStore(const context::Context& ctx, const mongo::Conf& conf,
                                             const std::string& first, const std::vector<std::string>& others) {
  auto handles = std::make_unique<StoreHandles>(conf, first, others);
  // The store's clock, which the seed lock reads, is read now beside the
  // access check; a failure here is met again, and reported, by the lock.
  std::shared_ptr<mongo::DocumentDBUseCase> handle = handles->Must(first);
  std::thread clock([&] { (void)handle->GetClient().ReadClock(ctx); });
  errors::Error err = mongo::CheckAccess(ctx, &conf);
  clock.join();
  if (err) mongo::ExitWithStoreError(err);
  return handles;
}

}  // namespace brimwell::cmd
