#include "internal/library/mongo/option.hpp"

#include <algorithm>
#include <limits>

namespace brimwell::mongo {

std::chrono::nanoseconds ConnectCheckLimit(int64_t connectTimeoutMs) {
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (connectTimeoutMs <= 0) return std::chrono::seconds(10);
  return std::chrono::milliseconds(std::min(connectTimeoutMs, kMaxMs));
}

std::vector<std::string> defaultCompressors(const Conf& c) {
  if (!c.Compressors.empty()) return c.Compressors;
  return {"zstd", "snappy"};
}

ClientOptionHook InitMongoOptions(const Conf& cfg) {
  return [cfg](ClientOptions& options) {
    if (cfg.MaxPoolSize != 0) options.MaxPoolSize = cfg.MaxPoolSize;
    if (cfg.MinPoolSize != 0) options.MinPoolSize = cfg.MinPoolSize;
    if (cfg.MaxConnIdleTime.count() > 0) options.MaxConnIdleTime = cfg.MaxConnIdleTime;
    options.Compressors = defaultCompressors(cfg);
    options.AnswerLimit = ConnectCheckLimit(cfg.ConnectTimeoutMs);
  };
}

}  // namespace brimwell::mongo
