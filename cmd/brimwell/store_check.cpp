#include "cmd/brimwell/store_check.hpp"

#include <unistd.h>

#include <cstdio>

#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/access.hpp"
#include "internal/library/mongo/doc-db.hpp"

namespace brimwell::cmd {

void mustReachStore(const context::Context& ctx, const mongo::Conf& conf, std::string_view collection) {
  mongo::MustOpenDocumentDB(&conf, collection);
  errors::Error err = mongo::CheckAccess(ctx, &conf);
  if (!err) return;
  logger::WriteLocked(STDERR_FILENO, err.Message() + "\n");
  std::fflush(nullptr);
  _exit(2);
}

}  // namespace brimwell::cmd
