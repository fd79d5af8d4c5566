#include "internal/command/store_phase/store_check.hpp"

#include <thread>

#include "internal/command/console/log.hpp"
#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/uri_parts.hpp"
#include "internal/library/mongo/uri.hpp"

namespace brimwell::cmd {

namespace {

// A connection string may turn the checks of the server's certificate off;
// the run goes on as asked, but says so.
void noteInsecureTLS(const mongo::Conf& conf) {
  errors::Result<std::string> uri = mongo::buildConnectionURI(conf);
  if (!uri.ok()) return;
  std::string options;
  for (const std::string& option : mongo::insecureTLSOptions(*uri)) {
    options.append(options.empty() ? "" : " and ").append(option);
  }
  if (!options.empty()) logf("TLS certificate checks are off: %s in the connection string", options);
}

}  // namespace

std::unique_ptr<StoreHandles> mustReachStore(const context::Context& ctx, const mongo::Conf& conf,
                                             const std::string& first, const std::vector<std::string>& others) {
  noteInsecureTLS(conf);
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
