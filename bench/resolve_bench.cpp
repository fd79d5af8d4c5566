// Role permission resolution over synthetic permission forests of growing
// size. Run with --benchmark_filter=Resolve; the reported complexity should
// come out as O(N).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/model/permission/seed/resolve.hpp"

namespace {

using brimwell::permission::domain::entity::Permission;
using brimwell::permission::seed::PermissionByName;
using brimwell::permission::seed::resolveRolePermissionIDs;
using brimwell::permission::seed::SystemRoleDefinition;

// A tree of n permissions with eight children per category: node i hangs
// below node (i - 1) / 8, and nodes without children are leaves. Names are
// zero-padded, so index order is name order, as the seed sorts them.
struct Forest {
  std::vector<Permission> all;
  PermissionByName byName;
};

Forest buildForest(size_t n) {
  constexpr size_t kFanOut = 8;
  Forest f;
  f.all.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Permission& p = f.all[i];
    for (size_t b = 0; b < 8; ++b) p.ID.bytes[11 - b] = static_cast<uint8_t>(i >> (8 * b));
    p.ID.bytes[0] = 0x65;
    char name[32];
    std::snprintf(name, sizeof name, "p%08zu", i);
    p.Name = name;
    if (i > 0) p.Parent = f.all[(i - 1) / kFanOut].ID.Hex();
    if (i * kFanOut + 1 >= n) {
      p.HTTPMethods = "GET";
      p.HTTPPath = "/api/v1/" + p.Name;
    }
  }
  for (const Permission& p : f.all) f.byName.emplace(p.Name, p);
  return f;
}

// The root category (the whole tree) plus the last permission, a leaf.
void BM_ResolveWholeTree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Forest forest = buildForest(n);
  const SystemRoleDefinition role{"bench", "Bench", {forest.all.front().Name, forest.all.back().Name}};
  size_t granted = 0;
  for (auto _ : state) {
    auto ids = resolveRolePermissionIDs(role, forest.all, forest.byName);
    if (!ids.ok()) {
      state.SkipWithError("resolution failed");
      break;
    }
    granted = ids->size();
    benchmark::DoNotOptimize(ids->data());
  }
  state.counters["granted"] = static_cast<double>(granted);
  state.SetComplexityN(static_cast<int64_t>(n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ResolveWholeTree)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A single leaf: the working maps over every stored permission are built all
// the same, so the cost still grows with the store, not with the role.
void BM_ResolveOneLeaf(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Forest forest = buildForest(n);
  const SystemRoleDefinition role{"bench", "Bench", {forest.all.back().Name}};
  for (auto _ : state) {
    auto ids = resolveRolePermissionIDs(role, forest.all, forest.byName);
    benchmark::DoNotOptimize(ids.ok());
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_ResolveOneLeaf)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
