// Adds confirmed addresses to a pool in the store, straight through the
// store layer, for the benchmark of a large pool's reuse: numbers FIRST to
// LAST of POOL, addresses from PATTERN ("{n}" replaced), uids "UIDPREFIX<n>",
// inserted 1000 at a time. The pool's header must be there (a run makes it).
//
//   pool_seed MONGO_URI_HOST PORT DATABASE POOL PATTERN FIRST LAST UIDPREFIX
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/pool/account_pool.hpp"

using namespace brimwell;

namespace {

std::string numbered(const std::string& pattern, int64_t n) {
  std::string out = pattern;
  const size_t at = out.find("{n}");
  if (at != std::string::npos) out.replace(at, 3, std::to_string(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: pool_seed HOST PORT DATABASE POOL PATTERN FIRST LAST UIDPREFIX\n");
    return 2;
  }
  mongo::Conf conf;
  conf.Host = argv[1];
  conf.Port = std::atoi(argv[2]);
  conf.Database = argv[3];
  const std::string pool = argv[4], pattern = argv[5], prefix = argv[8];
  const int64_t first = std::atoll(argv[6]), last = std::atoll(argv[7]);
  auto handle = mongo::NewDocumentDB(&conf, mongo::kAccountPoolCollection);
  if (!handle.ok()) {
    std::fprintf(stderr, "pool_seed: %s\n", handle.error().Message().c_str());
    return 1;
  }
  mongo::AccountPool accounts(std::shared_ptr<mongo::Model>(*handle, &(*handle)->GetClient()));
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::minutes(30));
  mongo::Lease holder;
  holder.Host = "pool-seed";
  holder.Token = objectid::ObjectID::New();
  for (int64_t from = first; from <= last; from += 1000) {
    std::vector<mongo::PoolAccount> batch;
    for (int64_t n = from; n <= last && n < from + 1000; ++n) {
      mongo::PoolAccount a;
      a.Pool = pool;
      a.Number = n;
      a.Email = numbered(pattern, n);
      a.State = "confirmed";
      a.UID = prefix + std::to_string(n);
      a.Holder = holder;
      batch.push_back(std::move(a));
    }
    auto inserted = accounts.Claim(ctx, batch);
    if (!inserted.ok() || *inserted != batch.size()) {
      std::fprintf(stderr, "pool_seed: numbers from %lld: %s\n", static_cast<long long>(from),
                   inserted.ok() ? "taken" : inserted.error().Message().c_str());
      return 1;
    }
  }
  cancel();
  return 0;
}
