// The seed lock against the real server: taking, waiting, taking over and
// giving back the lease document.
#include "internal/command/store_phase/seed_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/library/clock/clock.hpp"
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

// The second half of the pair cancels the context. Each test calls it at its end, and some hand it
// to the lock's progress callback to cut a wait short.
std::pair<context::Context, context::CancelFunc> Within(context::Clock::duration d) {
  return context::WithTimeout(context::Context::Background(), d);
}

// A pid that no process has: a child's, once it has been reaped.
int64_t GonePID() {
  // The child's body is empty, so it exits at once. Wait must come before the pid is handed out:
  // until the child is reaped, its pid still belongs to a zombie process. When the fork fails the
  // result is -1.
  auto child = testsupport::Process::Fork([] {});
  if (!child) return -1;
  child->Wait(30s);
  return child->pid();
}

std::string Millis(WallClock::time_point t) {
  return std::to_string(clock::UnixMillis(t));
}

// A lease another process wrote, as extended JSON.
std::string StoredLease(const ProcessIdentity& holder, WallClock::time_point until, const char* id = "seed") {
  // The token is a fixed value, so a test can tell by it whether the stored document is still this
  // one or has been replaced. The since value 1747735200000 is 2025-05-20T10:00:00.000Z, the text
  // the waiting test looks for in the error message. Only the holder, the end time and the id
  // vary.
  return std::string(R"({"_id": ")") + id + R"(", "host": ")" + holder.Host + R"(", "pid": {"$numberLong": ")" +
         std::to_string(holder.PID) + R"("}, "boot_id": ")" + holder.BootID + R"(", "pid_ns": ")" +
         holder.PIDNamespace + R"(", "started": {"$numberLong": ")" + std::to_string(holder.Started) +
         R"("}, "since": {"$date": {"$numberLong": "1747735200000"}}, "until": {"$date": {"$numberLong": ")" +
         Millis(until) + R"("}}, "token": {"$oid": "65f0000000000000000000aa"}})";
}

class SeedLockTest : public testsupport::StoreTest {
 protected:
  // The lock's progress lines go to `progress`.
  std::shared_ptr<SeedLock> NewLock(const testsupport::TestDatabase& on, ProgressFunc progress) {
    const mongo::Conf& conf = on.Conf();
    // The model pointer given to the lock shares ownership with the handle but points at the
    // handle's client, so the client stays alive as long as the lock does.
    auto handle = mongo::MustOpenDocumentDB(&conf, kSeedLockCollection);
    return std::make_shared<SeedLock>(std::shared_ptr<mongo::Model>(handle, &handle->GetClient()), std::move(progress));
  }
  std::shared_ptr<SeedLock> NewLock() {
    return NewLock(db(), [](const std::string&) {});
  }
};

TEST_F(SeedLockTest, TakenByInsertInTheStoresTimeAndGivenBackByItsHolderOnly) {
  auto lock = NewLock();
  auto [ctx, cancel] = Within(10s);
  const ProcessIdentity self = ThisProcessIdentity();
  // An error converts to true when it is set, so ASSERT_FALSE on Acquire or Release means that the
  // call succeeded.
  ASSERT_FALSE(lock->Acquire(ctx, self));

  auto docs = db().Documents(kSeedLockCollection);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(testsupport::Keys(docs[0]),
              ElementsAre("_id", "host", "pid", "boot_id", "pid_ns", "started", "since", "until", "token"));
  const std::string json = testsupport::CanonicalJSON(docs[0]);
  EXPECT_THAT(json, HasSubstr(R"("_id" : "seed")"));
  EXPECT_THAT(json, HasSubstr(R"("pid" : { "$numberLong" : ")" + std::to_string(getpid()) + "\" }"));
  EXPECT_THAT(json, HasSubstr(R"("boot_id" : ")" + self.BootID + "\""));
  EXPECT_THAT(json, HasSubstr(R"("pid_ns" : ")" + self.PIDNamespace + "\""));
  EXPECT_FALSE(self.BootID.empty());
  EXPECT_NE(self.Started, 0);

  // Until: the caller's deadline plus the grace of a signalled run, in the
  // store's time (this test's server runs on this machine's clock).
  auto handle = mongo::MustOpenDocumentDB(&db().Conf(), kSeedLockCollection);
  auto stored = mongo::LeaseStore(std::shared_ptr<mongo::Model>(handle, &handle->GetClient())).Read(ctx, "seed");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const mongo::Lease& lease = **stored;
  // The context gives 10s and the grace adds about 5s. The lower bound of 14s leaves a second for
  // time spent before the lease is written, and the upper bound is 15.6s.
  EXPECT_GE(lease.Until - lease.Since, 15s - 1s);
  EXPECT_LE(lease.Until - lease.Since, 15500ms + 100ms);
  EXPECT_LE(lease.Since, WallClock::now() + 1s);
  EXPECT_GE(lease.Since, WallClock::now() - 10s);

  // Another object's release is not this lease's.
  EXPECT_FALSE(NewLock()->Release(ctx));
  // Releasing through a lock object that never acquired reports no error, yet the count of 1 shows
  // that the lease was left in place.
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
  EXPECT_FALSE(lock->Release(ctx));
  EXPECT_EQ(db().Count(kSeedLockCollection), 0);
  EXPECT_FALSE(lock->Release(ctx)) << "a second release does nothing";
  cancel();
}

TEST_F(SeedLockTest, HolderWhoseLeaseIsGoneAtReleaseSaysSo) {
  auto lock = NewLock();
  auto [ctx, cancel] = Within(10s);
  ASSERT_FALSE(lock->Acquire(ctx, ThisProcessIdentity()));
  auto handle = mongo::MustOpenDocumentDB(&db().Conf(), kSeedLockCollection);
  // The empty filter matches every document in the collection, so the lease disappears while the
  // lock object still counts itself as its holder.
  ASSERT_TRUE(handle->GetClient().DeleteMany(ctx, mongo::Document()).ok());  // removed by hand
  errors::Error err = lock->Release(ctx);
  EXPECT_TRUE(errors::Is(err, ErrSeedLockLost)) << (err ? err.Message() : "no error");
  // The failed release has already made the object forget its lease, so calling it again is the
  // same no-op as releasing twice after a success.
  EXPECT_FALSE(lock->Release(ctx)) << "only once";
  cancel();
}

TEST_F(SeedLockTest, StoredLeaseIsWaitedForUnlessItsHolderIsCertainlyGoneOrItEnded) {
  const ProcessIdentity self = ThisProcessIdentity();
  // The variants below start from this process's real identity and change as little as possible,
  // so each case rests on the field it names. Three of them copy the reaped pid: a dead pid alone
  // must not be enough to take the lease when the namespace, boot or start time does not show that
  // it is the same process.
  ProcessIdentity gone = self;
  gone.PID = GonePID();
  ProcessIdentity otherNamespace = gone;
  otherNamespace.PIDNamespace = "pid:[1]";
  ProcessIdentity otherBoot = gone;
  otherBoot.BootID = "00000000-0000-0000-0000-000000000000";
  ProcessIdentity reused = self;  // this pid, but a process that started at another time
  reused.Started = self.Started + 1;
  ProcessIdentity older = gone;  // a lease of an earlier version: no boot id, namespace or start time
  older.BootID = older.PIDNamespace = "";
  older.Started = 0;
  // This end lies beyond the 20s context used for each case, so an unexpired lease cannot run out
  // during the wait and be taken for that reason.
  const auto soon = WallClock::now() + 30s;
  struct Case {
    const char* name;
    std::string lease;
    bool takenAtOnce;
  } cases[] = {
      {"live holder", StoredLease(self, soon), false},
      {"gone pid in another pid namespace", StoredLease(otherNamespace, soon), false},
      {"gone pid under another boot", StoredLease(otherBoot, soon), false},
      {"gone pid without its identity", StoredLease(older, soon), false},
      {"holder gone", StoredLease(gone, soon), true},
      {"pid taken by a later process", StoredLease(reused, soon), true},
      {"ended", StoredLease(otherNamespace, WallClock::now() - 1s), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so a lease left by one case cannot affect the next.
    testsupport::TestDatabase fresh;
    ASSERT_TRUE(fresh.ok());
    fresh.Insert(kSeedLockCollection, c.lease);
    // A wait ends with its line, as if the caller's time were up then.
    auto [ctx, cancel] = Within(20s);
    std::vector<std::string> lines;
    // The callback keeps its own copy of the cancel function. The first waiting line therefore
    // cancels the context and Acquire returns, instead of using up the full 20s.
    auto lock = NewLock(fresh, [&lines, end = cancel](const std::string& line) {
      lines.push_back(line);
      end();
    });

    errors::Error err = lock->Acquire(ctx, self);
    auto docs = fresh.Documents(kSeedLockCollection);
    ASSERT_EQ(docs.size(), 1u);
    const std::string stored = testsupport::CanonicalJSON(docs[0]);
    // A takeover must replace the fixed token with a new one and print no waiting line.
    if (c.takenAtOnce) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_THAT(stored, Not(HasSubstr("65f0000000000000000000aa")));
      EXPECT_THAT(lines, ElementsAre());
    } else {
      ASSERT_TRUE(err);
      // The callback ended the context, so the cause is a cancellation and not a passed deadline.
      EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.Message();
      EXPECT_THAT(err.Message(), testing::StartsWith("held by pid "));
      EXPECT_THAT(err.Message(), HasSubstr(" since 2025-05-20T10:00:00.000Z, until "));
      // The suggested command matches on the token as well as the id, so it removes only the lease
      // that was reported and not a later one under the same id.
      EXPECT_THAT(err.Message(),
                  HasSubstr(R"(db.brimwell_locks.deleteOne({_id: "seed", token: ObjectId("65f0000000000000000000aa")}))"));
      EXPECT_THAT(stored, HasSubstr("65f0000000000000000000aa")) << "the holder's lease stays";
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], testing::StartsWith("waiting for the seed lock, held by pid "));
    }
    cancel();
  }
}

TEST_F(SeedLockTest, LeaseNoRunCouldHaveWrittenFailsAtOnceWithTheWayToRemoveIt) {
  // The holder is this live process, so the lease cannot be taken as abandoned. Its end 24h ahead
  // is what makes Acquire reject it.
  db().Insert(kSeedLockCollection, StoredLease(ThisProcessIdentity(), WallClock::now() + 24h));
  auto [ctx, cancel] = Within(20s);
  const auto started = context::Clock::now();
  errors::Error err = NewLock()->Acquire(ctx, ThisProcessIdentity());
  ASSERT_TRUE(err);
  // The 15s limit is below the context's 20s, so an Acquire that waited until the deadline would
  // fail here.
  EXPECT_LT(context::Clock::now() - started, 15s) << "not waited for";
  EXPECT_FALSE(errors::Is(err, context::ErrDeadlineExceeded)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("which no run of this tool writes"));
  EXPECT_THAT(err.Message(),
              HasSubstr(R"(db.brimwell_locks.deleteOne({_id: "seed", token: ObjectId("65f0000000000000000000aa")}))"));
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
  cancel();
}

TEST_F(SeedLockTest, WaiterTakesTheLeaseOnceItsHolderGivesItBack) {
  auto holder = NewLock();
  // The waiter's callback raises this count on the waiting thread while the loop below reads it,
  // hence the atomic.
  std::atomic<int> waitingLines{0};
  auto waiter = NewLock(db(), [&](const std::string&) { ++waitingLines; });
  auto within = Within(20s);
  const context::Context ctx = within.first;
  ASSERT_FALSE(holder->Acquire(ctx, ThisProcessIdentity()));

  std::atomic<bool> released{false};
  std::atomic<bool> acquiredBeforeRelease{false};
  std::thread waiting([&] {
    EXPECT_FALSE(waiter->Acquire(ctx, ThisProcessIdentity()));
    // This runs right after Acquire returns, so it records whether the lease was obtained while
    // the holder still had it.
    acquiredBeforeRelease = !released.load();
  });
  // Given back only once the waiter has found it held.
  while (waitingLines == 0 && !ctx.Err()) std::this_thread::sleep_for(5ms);
  // The flag is set before Release. In the other order the waiter could acquire between the two
  // steps, read false and be reported as too early.
  released = true;
  ASSERT_FALSE(holder->Release(ctx));
  waiting.join();
  EXPECT_FALSE(acquiredBeforeRelease);
  // The one document left is now the waiter's lease, which its own Release below removes.
  EXPECT_EQ(db().Count(kSeedLockCollection), 1);
  EXPECT_EQ(waitingLines, 1) << "one waiting line";
  EXPECT_FALSE(waiter->Release(ctx));
  within.second();
}

TEST_F(SeedLockTest, OfManyWaitersOnAnEndedLeaseOneTakesItOverAndEndedClaimsGo) {
  // The holder is on another host, so nothing about its process can be checked here; the lease is
  // free only because its end has passed.
  ProcessIdentity elsewhere{"elsewhere.test", 1, "boot", "pid:[1]", 1};
  db().Insert(kSeedLockCollection, StoredLease(elsewhere, WallClock::now() - 1s));
  // A claim a waiter left behind for an earlier takeover.
  db().Insert(kSeedLockCollection, StoredLease(elsewhere, WallClock::now() - 1s, "takeover-65f0000000000000000000bb"));
  constexpr int kWaiters = 8;
  // A waiter that finds the lease held (by the one that took it over) gives
  // up at once, as if its time were up.
  std::vector<std::pair<context::Context, context::CancelFunc>> within;
  // Contexts and locks are all created before a thread starts, so neither vector grows while the
  // threads index into it.
  std::vector<std::shared_ptr<SeedLock>> locks;
  for (int i = 0; i < kWaiters; ++i) {
    within.push_back(Within(20s));
    // Each lock cancels only its own context, so one waiter giving up does not stop the others.
    locks.push_back(NewLock(db(), [end = within.back().second](const std::string&) { end(); }));
  }
  std::atomic<int> won{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    waiters.emplace_back([&, i] {
      if (!locks[i]->Acquire(within[i].first, ThisProcessIdentity())) ++won;
    });
  }
  for (auto& t : waiters) t.join();
  for (auto& w : within) w.second();
  // The losers count as errors: they found the winner's lease, printed a waiting line and were
  // cancelled by it.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(db().Count(kSeedLockCollection), 1) << "the lease, and no claim";
  EXPECT_EQ(db().Count(kSeedLockCollection, R"({"_id": "seed"})"), 1);
}

}  // namespace
}  // namespace brimwell::cmd
