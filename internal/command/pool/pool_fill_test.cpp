// Filling one pool from several runs at once against the real server, with
// a service and mailbox of the test's own behind the fill's steps.
#include "internal/command/pool/pool_fill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/library/clock/clock.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"
#include "internal/command/pool/stored_claim_test.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using WallClock = std::chrono::system_clock;


std::vector<std::string> Addresses(int64_t first, int64_t count) {
  std::vector<std::string> out;
  for (int64_t n = first; n < first + count; ++n) out.push_back("k6+" + std::to_string(n) + "@example.test");
  return out;
}

// A service that holds each address once, shared by the runs of a test.
class Service {
 public:
  // Registers and confirms `claimed` through `pool`'s records.
  bool Make(StorePool& pool, const std::vector<LedgerAccount>& claimed) {
    for (LedgerAccount a : claimed) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!registered_.insert(a.email).second) twice_.push_back(a.email);
      }
      a.uid = "uid-" + a.email;
      a.challengeID = "ch-" + a.email;
      a.registeredAt = clock::NowMillis();
      a.expiresIn = 600;
      if (pool.Registered(a) || pool.Confirming(a.email) || pool.Confirmed(a.email, true)) return false;
    }
    return true;
  }
  std::vector<std::string> Twice() {
    std::lock_guard<std::mutex> hold(mu_);
    return twice_;
  }
  size_t Registered() {
    std::lock_guard<std::mutex> hold(mu_);
    return registered_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::string> registered_;
  std::vector<std::string> twice_;
};

class PoolFillTest : public testsupport::StoreTest {
 protected:
  std::unique_ptr<StorePool> OpenPool(const context::Context& ctx) {
    LedgerSettings s = RunSetup(db().Name());
    s.path = "store:fill";
    auto pool = StorePool::Open(ctx, ModelOf(db().Conf(), mongo::kAccountPoolCollection),
                                ModelOf(db().Conf(), "brimwell_locks"),
                                ModelOf(db().Conf(), mongo::kPoolRosterCollection), s, ThisProcessIdentity());
    if (!pool.ok()) {
      ADD_FAILURE() << pool.error().Message();
      return nullptr;
    }
    return std::move(*pool);
  }

  FillSteps StepsFor(StorePool& pool, Service& service, std::vector<std::string>* lines = nullptr) {
    FillSteps steps;
    steps.addresses = Addresses;
    steps.make = [&pool, &service](const std::vector<LedgerAccount>& claimed) { return service.Make(pool, claimed); };
    steps.recover = [&pool](const std::vector<LedgerAccount>& taken) {
      for (const LedgerAccount& a : taken) {
        if (pool.Confirmed(a.email, true)) return false;
      }
      return true;
    };
    steps.progress = [lines](const std::string& line) {
      if (lines != nullptr) lines->push_back(line);
    };
    return steps;
  }
};

std::vector<int64_t> Numbers(const std::vector<LedgerAccount>& accounts) {
  std::vector<int64_t> out;
  for (const LedgerAccount& a : accounts) out.push_back(a.number);
  return out;
}

TEST_F(PoolFillTest, RunsStartedTogetherShareTheWorkAndHandOverTheSameAccounts) {
  constexpr int kRuns = 6;
  constexpr int64_t kCount = 60;
  // Not a structured binding: clang 14 lets no lambda capture one.
  auto timed = context::WithTimeout(context::Context::Background(), 60s);
  const context::Context& ctx = timed.first;
  Service service;
  std::vector<std::unique_ptr<StorePool>> pools;
  for (int i = 0; i < kRuns; ++i) pools.push_back(OpenPool(ctx));
  std::vector<errors::Result<PoolFill>> fills(kRuns, errors::Result<PoolFill>(PoolFill{}));
  std::vector<std::thread> runs;
  std::atomic<int> ready{0};
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      ++ready;
      while (ready < kRuns) std::this_thread::yield();
      FillOptions options;
      options.count = kCount;
      options.block = 4;
      fills[i] = fillPool(*pools[i], ctx, options, StepsFor(*pools[i], service));
    });
  }
  for (auto& t : runs) t.join();
  int64_t made = 0;
  std::vector<int64_t> expected;
  for (int64_t n = 1; n <= kCount; ++n) expected.push_back(n);
  for (auto& fill : fills) {
    ASSERT_TRUE(fill.ok()) << fill.error().Message();
    EXPECT_FALSE(fill->stopped);
    EXPECT_EQ(Numbers(fill->accounts), expected);
    made += fill->made;
  }
  EXPECT_EQ(made, kCount) << "no address claimed beyond the count";
  EXPECT_THAT(service.Twice(), ElementsAre());
  EXPECT_EQ(service.Registered(), static_cast<size_t>(kCount));

  // A later run finds the pool full and asks nothing of the service.
  auto later = OpenPool(ctx);
  FillOptions options;
  options.count = kCount;
  auto again = fillPool(*later, ctx, options, StepsFor(*later, service));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->made, 0);
  EXPECT_EQ(Numbers(again->accounts), expected);
  timed.second();
}

TEST_F(PoolFillTest, ClaimsOfRunsThatAreOverAreRecoveredOrStrandedAndTheGapFilled) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 30s);
  Service service;
  {
    // A run that confirmed 1, and another that left 2 claimed and 3
    // registered when it was stopped elsewhere.
    auto earlier = OpenPool(ctx);
    auto claimed = earlier->claim(1, Addresses(1, 1));
    ASSERT_TRUE(claimed.ok() && claimed->size() == 1u);
    ASSERT_TRUE(service.Make(*earlier, *claimed));
    const ProcessIdentity elsewhere{"elsewhere.test", 1, "boot", "pid:[1]", 1};
    const auto ended = WallClock::now() - 1s;
    db().Insert("brimwell_accounts", StoredClaim(2, "claimed", elsewhere, ended, "", 0, 0, "fill"));
    db().Insert("brimwell_accounts",
                StoredClaim(3, "registered", elsewhere, ended, "ch-3", clock::NowMillis(), 600, "fill"));
  }
  auto pool = OpenPool(ctx);
  std::vector<std::string> lines;
  FillOptions options;
  options.count = 3;
  auto fill = fillPool(*pool, ctx, options, StepsFor(*pool, service, &lines));
  ASSERT_TRUE(fill.ok()) << fill.error().Message();
  EXPECT_THAT(Numbers(fill->accounts), ElementsAre(1, 3, 4));
  EXPECT_EQ(fill->recovered, 1);
  EXPECT_EQ(fill->made, 1);
  EXPECT_THAT(lines, ElementsAre(HasSubstr("k6+2@example.test: stranded, left out: unknown: ")));
  cancel();
}

TEST_F(PoolFillTest, LiveClaimsOfAnotherRunAreWaitedForWithOneLineNamingItsHolder) {
  // Not a structured binding: clang 14 lets no lambda capture one.
  auto timed = context::WithTimeout(context::Context::Background(), 30s);
  const context::Context& ctx = timed.first;
  Service service;
  auto holder = OpenPool(ctx);
  auto claimed = holder->claim(1, Addresses(1, 2));
  ASSERT_TRUE(claimed.ok() && claimed->size() == 2u);

  // Given up: the line, then the context's end naming the claims.
  {
    auto waiter = OpenPool(ctx);
    auto [shortCtx, stop] = context::WithTimeout(ctx, 300ms);
    std::vector<std::string> lines;
    FillOptions options;
    options.count = 2;
    auto fill = fillPool(*waiter, shortCtx, options, StepsFor(*waiter, service, &lines));
    ASSERT_FALSE(fill.ok());
    EXPECT_TRUE(errors::Is(fill.error(), context::ErrDeadlineExceeded)) << fill.error().Message();
    EXPECT_THAT(fill.error().Message(), HasSubstr("waited for 2 accounts that other runs claimed: 2 by pid "));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith("waiting for 2 accounts that other runs claimed: 2 by pid "));
    stop();
  }
  // Waited out: the holder confirms them meanwhile.
  auto waiter = OpenPool(ctx);
  std::atomic<int> lines{0};
  FillSteps steps = StepsFor(*waiter, service);
  steps.progress = [&](const std::string&) { ++lines; };
  std::thread confirming([&] {
    while (lines == 0 && !ctx.Err()) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(service.Make(*holder, *claimed));
  });
  FillOptions options;
  options.count = 2;
  auto fill = fillPool(*waiter, ctx, options, steps);
  confirming.join();
  ASSERT_TRUE(fill.ok()) << fill.error().Message();
  EXPECT_THAT(Numbers(fill->accounts), ElementsAre(1, 2));
  EXPECT_EQ(fill->made, 0);
  EXPECT_EQ(lines.load(), 1);
  timed.second();
}

TEST_F(PoolFillTest, AFailedStepStopsTheFill) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 30s);
  Service service;
  auto pool = OpenPool(ctx);
  FillSteps steps = StepsFor(*pool, service);
  int calls = 0;
  steps.make = [&](const std::vector<LedgerAccount>&) { return ++calls > 1; };
  FillOptions options;
  options.count = 5;
  auto fill = fillPool(*pool, ctx, options, steps);
  ASSERT_TRUE(fill.ok());
  EXPECT_TRUE(fill->stopped);
  EXPECT_TRUE(fill->accounts.empty());
  EXPECT_EQ(calls, 1);
  cancel();
}

}  // namespace
}  // namespace brimwell::cmd
