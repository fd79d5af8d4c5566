/*
 * Turns connection settings into a hook that edits a client's options in place, skipping unset
 * sizes and idle time so that earlier values survive.
 */
#include "internal/library/mongo/option.hpp"

namespace brimwell::mongo {

std::vector<std::string> defaultCompressors(const Conf& c) {
  if (!c.Compressors.empty()) return c.Compressors;
  return {"zstd", "snappy"};
}

ClientOptionHook InitMongoOptions(const Conf& cfg) {
  return [cfg](ClientOptions& options) {
    if (cfg.MaxPoolSize != 0) options.MaxPoolSize = cfg.MaxPoolSize;
    if (cfg.MinPoolSize != 0) options.MinPoolSize = cfg.MinPoolSize;
    if (cfg.MaxConnIdleTime.count() > 0) options.MaxConnIdleTime = cfg.MaxConnIdleTime;
    // Assigned without a condition, so a list already in the options is replaced.
    options.Compressors = defaultCompressors(cfg);
  };
}

}  // namespace brimwell::mongo
