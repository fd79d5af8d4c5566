#include "cmd/brimwell/store_check.hpp"

#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"

namespace brimwell::cmd {

void mustReachStore(const context::Context& ctx, const mongo::Conf& conf, std::string_view collection) {
  mongo::MustOpenDocumentDB(&conf, collection);
  if (errors::Error err = mongo::CheckAccess(ctx, &conf)) mongo::ExitWithStoreError(err);
}

}  // namespace brimwell::cmd
