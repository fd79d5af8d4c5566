/*
 * Runs the driver's start-up and installs an empty log handler inside one call_once, so concurrent
 * first callers wait until both are done.
 */
#include "internal/library/mongo/driver.hpp"

#include <mongoc/mongoc.h>

#include <mutex>

namespace brimwell::mongo {

namespace {
void dropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}
}  // namespace

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(dropDriverLog, nullptr);
  });
}

}  // namespace brimwell::mongo
