// The seed lock against the real server: taking, waiting, taking over and
// giving back the lease document.
#include "cmd/brimwell/seed_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/library/mongo/doc-db.hpp"
#include "tests/support/process.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using WallClock = std::chrono::system_clock;

// The parent is the background context, so only the limit or the returned cancel function ends it.
std::pair<context::Context, context::CancelFunc> Within(context::Clock::duration d) {
  return context::WithTimeout(context::Context::Background(), d);
}

// A pid that no process has: a child's, once it has been reaped.
int64_t GonePID() {
  // The child runs an empty function and exits at once. Until Wait has reaped it, it would stay a
  // zombie that still owns its pid. A failed fork yields -1.
  auto child = testsupport::Process::Fork([] {});
  if (!child) return -1;
  child->Wait(30s);
  return child->pid();
}

// Milliseconds since the epoch in decimal, the form a date takes inside $numberLong in extended
// JSON.
std::string Millis(WallClock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// A lease another run wrote, as extended JSON.
std::string StoredLease(const std::string& host, int64_t pid, WallClock::time_point until) {
  // The since value 1747735200000 is 2025-05-20T10:00:00.000Z, the text the waiting cases look for
  // in the error. The fixed token marks this very lease, so a test can tell whether it was
  // replaced. The host goes in unescaped and must hold no quote or backslash.
  return R"({"_id": "seed", "host": ")" + host + R"(", "pid": {"$numberLong": ")" + std::to_string(pid) +
         R"("}, "since": {"$date": {"$numberLong": "1747735200000"}}, "until": {"$date": {"$numberLong": ")" +
         Millis(until) + R"("}}, "token": {"$oid": "65f0000000000000000000aa"}})";
}

// Gives the tests locks on the fixture's database and holder records for this process. Each call
// of NewLock makes a separate SeedLock, so two of them compete for the one document although their
// host and pid are the same.
class SeedLockTest : public testsupport::StoreTest {
 protected:
  std::shared_ptr<SeedLock> NewLock() {
    const mongo::Conf& conf = db().Conf();
    auto handle = mongo::MustOpenDocumentDB(&conf, kSeedLockCollection);
    // Aliasing shared_ptr: it points at the model inside the handle but shares ownership of the
    // whole handle, which therefore lives as long as the pointer does.
    return std::make_shared<SeedLock>(std::shared_ptr<mongo::Model>(handle, &handle->GetClient()));
  }
  // The context only gives ThisProcess a deadline to derive Until from, so the length of a lease
  // is independent of how long Acquire may wait.
  LeaseHolder Self(context::Clock::duration lasting = 60s) {
    auto [ctx, cancel] = Within(lasting);
    LeaseHolder self = ThisProcess(ctx);
    cancel();
    return self;
  }
};

TEST_F(SeedLockTest, TakenByInsertAndGivenBackByItsHolderOnly) {
  auto lock = NewLock();
  auto [ctx, cancel] = Within(10s);
  const LeaseHolder self = Self();
  ASSERT_FALSE(lock->Acquire(ctx, self));

  auto docs = db().Documents(kSeedLockCollection);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(testsupport::Keys(docs[0]), ElementsAre("_id", "host", "pid", "since", "until", "token"));
  const std::string json = testsupport::CanonicalJSON(docs[0]);
  EXPECT_THAT(json, HasSubstr(R"("_id" : "seed")"));
  EXPECT_THAT(json, HasSubstr(R"("pid" : { "$numberLong" : ")" + std::to_string(getpid()) + "\" }"));
  EXPECT_THAT(json, HasSubstr(R"("until" : { "$date" : { "$numberLong" : ")" + Millis(self.Until) + "\" } }"));
  // Until: the caller's deadline plus the grace of a signalled run.
  EXPECT_GE(self.Until - self.Since, 65s);
  EXPECT_LE(self.Until - self.Since, 65500ms);

  // Another object's release is not this lease's.
  EXPECT_FALSE(NewLock()->Release(ctx));
  // Both releases return no error, so only the count tells one that did nothing from one that
  // removed the lease.
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
  EXPECT_FALSE(lock->Release(ctx));
  EXPECT_EQ(db().Count(kSeedLockCollection), 0);
  EXPECT_FALSE(lock->Release(ctx)) << "a second release does nothing";
  cancel();
}

TEST_F(SeedLockTest, StoredLeaseIsWaitedForUnlessItsHolderIsGoneOrItExpired) {
  const std::string here = Self().Host;
  // The second and third cases both name a pid that is gone and differ only in the host: a missing
  // process frees the lease only when it was on this host.
  struct Case {
    const char* name;
    std::string lease;
    bool takenAtOnce;
  } cases[] = {
      {"live holder on this host", StoredLease(here, getpid(), WallClock::now() + 1h), false},
      {"holder elsewhere", StoredLease("elsewhere.test", GonePID(), WallClock::now() + 1h), false},
      {"holder on this host is gone", StoredLease(here, GonePID(), WallClock::now() + 1h), true},
      {"expired", StoredLease("elsewhere.test", 1, WallClock::now() - 1s), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase fresh;
    ASSERT_TRUE(fresh.ok());
    fresh.Insert(kSeedLockCollection, c.lease);
    const mongo::Conf& conf = fresh.Conf();
    auto handle = mongo::MustOpenDocumentDB(&conf, kSeedLockCollection);
    SeedLock lock(std::shared_ptr<mongo::Model>(handle, &handle->GetClient()));

    // A lease that may be taken must be taken within 700 ms; a held one makes Acquire run into
    // this deadline.
    auto [ctx, cancel] = Within(700ms);
    errors::Error err = lock.Acquire(ctx, Self());
    auto docs = fresh.Documents(kSeedLockCollection);
    ASSERT_EQ(docs.size(), 1u);
    const std::string stored = testsupport::CanonicalJSON(docs[0]);
    if (c.takenAtOnce) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_THAT(stored, HasSubstr(std::to_string(getpid())));
      EXPECT_THAT(stored, Not(HasSubstr("65f0000000000000000000aa")));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.Message();
      EXPECT_THAT(err.Message(), testing::StartsWith("held by pid "));
      EXPECT_THAT(err.Message(), HasSubstr(" since 2025-05-20T10:00:00.000Z, until "));
      EXPECT_THAT(stored, HasSubstr("65f0000000000000000000aa")) << "the holder's lease stays";
    }
    cancel();
  }
}

TEST_F(SeedLockTest, WaiterTakesTheLeaseOnceItsHolderGivesItBack) {
  auto holder = NewLock();
  auto waiter = NewLock();
  auto within = Within(20s);
  // A plain variable, because a lambda cannot capture a structured binding before C++20.
  const context::Context ctx = within.first;
  ASSERT_FALSE(holder->Acquire(ctx, Self()));

  // Set before Release is called, so a waiter let in by the release reads true. Reading false
  // means it got in while the lease was still held.
  std::atomic<bool> released{false};
  std::atomic<bool> acquiredBeforeRelease{false};
  std::thread waiting([&] {
    EXPECT_FALSE(waiter->Acquire(ctx, Self()));
    acquiredBeforeRelease = !released.load();
  });
  // Gives the waiter time to meet the held lease; without the pause it could start after the
  // release and never have to wait.
  std::this_thread::sleep_for(300ms);
  released = true;
  ASSERT_FALSE(holder->Release(ctx));
  waiting.join();
  EXPECT_FALSE(acquiredBeforeRelease);
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
  EXPECT_FALSE(waiter->Release(ctx));
  within.second();
}

TEST_F(SeedLockTest, OfManyWaitersOnAStaleLeaseOneTakesItOver) {
  // The lease ran out a second ago, so all eight may try for it. The winner's own lease is built
  // from Self's 60 s and names a live process on this host, so the other seven reach their 1500 ms
  // deadline instead of taking it over in turn.
  db().Insert(kSeedLockCollection, StoredLease("elsewhere.test", 1, WallClock::now() - 1s));
  constexpr int kWaiters = 8;
  std::vector<std::shared_ptr<SeedLock>> locks;
  for (int i = 0; i < kWaiters; ++i) locks.push_back(NewLock());
  std::atomic<int> won{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    waiters.emplace_back([&, i] {
      auto [ctx, cancel] = Within(1500ms);
      if (!locks[i]->Acquire(ctx, Self())) ++won;
      cancel();
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
}

}  // namespace
}  // namespace brimwell::cmd
