// The accounts pool against the real server: the header and its check, the
// claims and their race, the changes of a claim, the dead claims of other
// runs and their takeover, the reads by number.
#include "internal/command/pool/store_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/library/clock/clock.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/store.hpp"
#include "internal/command/pool/stored_claim_test.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using WallClock = std::chrono::system_clock;

constexpr const char* kLocks = "brimwell_locks";



// A pid that no process has: a child's, once it has been reaped.
int64_t GonePID() {
  auto child = testsupport::Process::Fork([] {});
  if (!child) return -1;
  child->Wait(30s);
  return child->pid();
}

std::vector<std::string> Emails(int64_t first, int64_t count) {
  std::vector<std::string> out;
  for (int64_t n = first; n < first + count; ++n) out.push_back("k6+" + std::to_string(n) + "@example.test");
  return out;
}

class StorePoolTest : public testsupport::StoreTest {
 protected:
  // A run's pool, as the run `self` opens it within `ctx`.
  std::unique_ptr<StorePool> OpenPool(const context::Context& ctx, const LedgerSettings& s,
                                      const ProcessIdentity& self = ThisProcessIdentity()) {
    auto pool = StorePool::Open(ctx, ModelOf(db().Conf(), mongo::kAccountPoolCollection),
                                ModelOf(db().Conf(), kLocks), ModelOf(db().Conf(), mongo::kPoolRosterCollection), s, self);
    if (!pool.ok()) {
      ADD_FAILURE() << pool.error().Message();
      return nullptr;
    }
    return std::move(*pool);
  }
  errors::Error OpenError(const context::Context& ctx, const LedgerSettings& s) {
    auto pool = StorePool::Open(ctx, ModelOf(db().Conf(), mongo::kAccountPoolCollection),
                                ModelOf(db().Conf(), kLocks), ModelOf(db().Conf(), mongo::kPoolRosterCollection), s, ThisProcessIdentity());
    return pool.ok() ? errors::Error{} : pool.error();
  }
  // Registers and confirms `account` of `pool`'s claims.
  void Confirm(StorePool& pool, const LedgerAccount& claimed, const std::string& uid) {
    LedgerAccount a = claimed;
    a.uid = uid;
    a.challengeID = "ch-" + uid;
    a.registeredAt = clock::NowMillis();
    a.expiresIn = 600;
    ASSERT_FALSE(pool.Registered(a));
    ASSERT_FALSE(pool.Confirming(a.email));
    ASSERT_FALSE(pool.Confirmed(a.email, true));
  }
};

TEST(StorePoolName, IsCheckedBeforeAnyRequest) {
  EXPECT_TRUE(isStorePool("store:x"));
  EXPECT_FALSE(isStorePool("accounts.jsonl"));
  EXPECT_EQ(*storePoolName("store:load-1.a_b"), "load-1.a_b");
  for (const char* bad : {"store:", "store:a b", "store:a/b", "store:\"x\"", "store:é"}) {
    SCOPED_TRACE(bad);
    auto name = storePoolName(bad);
    ASSERT_FALSE(name.ok());
    EXPECT_THAT(name.error().Message(), HasSubstr("a pool's name is 1 to 64 letters"));
  }
  EXPECT_FALSE(storePoolName("store:" + std::string(65, 'a')).ok());
}

TEST_F(StorePoolTest, FirstRunWritesTheHeaderAndIndexesAndARunOfAnotherSetupIsRefusedNamingTheDifference) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  const LedgerSettings s = RunSetup(db().Name());
  ASSERT_TRUE(OpenPool(ctx, s));
  auto headers = db().Documents(mongo::kAccountPoolCollection);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_THAT(testsupport::Keys(headers[0]),
              ElementsAre("_id", "pool", "n", "base", "tenant", "database", "email", "password_check"));
  EXPECT_THAT(testsupport::RelaxedJSON(headers[0]), Not(HasSubstr("Secret-1")));
  std::vector<std::string> indexes;
  for (const auto& [name, definition] : db().Indexes(mongo::kAccountPoolCollection)) {
    indexes.push_back(name + (definition.find("\"unique\" : true") != std::string::npos ? " unique" : ""));
  }
  EXPECT_THAT(indexes, testing::UnorderedElementsAre("_id_", "pool_1_n_1 unique", "pool_1_email_1 unique",
                                                     "pool_1_state_1_n_1"));

  ASSERT_TRUE(OpenPool(ctx, s)) << "the same setup again";
  struct Case {
    const char* name;
    void (*change)(LedgerSettings&);
    const char* named;
  } cases[] = {
      {"base", [](LedgerSettings& o) { o.base = "http://other.test"; },
       R"(-base "http://service.test" there, "http://other.test" here)"},
      {"pattern", [](LedgerSettings& o) { o.email = "load+{n}@example.test"; }, "-email "},
      {"password", [](LedgerSettings& o) { o.password = "Other-2"; }, "-password is not the one"},
      {"database", [](LedgerSettings& o) { o.database = "elsewhere"; }, "-mongo-db "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerSettings other = s;
    c.change(other);
    errors::Error err = OpenError(ctx, other);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), testing::StartsWith("store:load-1 holds the accounts of another setup: "));
    EXPECT_THAT(err.Message(), HasSubstr(c.named));
  }
  LedgerSettings other = s;
  other.path = "store:load-2";
  other.readOnly = true;
  errors::Error err = OpenError(ctx, other);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("store:load-2: no such pool"));
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection), 1) << "a reader writes nothing";
  cancel();
}

TEST_F(StorePoolTest, OfTwoRunsClaimingOneNumberExactlyOneHasIt) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 60s);
  const LedgerSettings s = RunSetup(db().Name());
  auto a = OpenPool(ctx, s);
  auto b = OpenPool(ctx, s);
  ASSERT_TRUE(a && b);
  // Each number raced by two threads released together, once as a single
  // claim and once as the first of a block.
  struct Case {
    const char* name;
    int64_t block;
  } cases[] = {{"single claims", 1}, {"blocks of three", 3}};
  int64_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      const int64_t first = next;
      std::atomic<int> ready{0};
      size_t got[2] = {0, 0};
      std::thread racers[2];
      StorePool* pools[2] = {a.get(), b.get()};
      for (int i = 0; i < 2; ++i) {
        racers[i] = std::thread([&, i] {
          ++ready;
          while (ready < 2) std::this_thread::yield();
          auto claimed = pools[i]->claim(first, Emails(first, c.block));
          EXPECT_TRUE(claimed.ok()) << (claimed.ok() ? "" : claimed.error().Message());
          if (claimed.ok()) got[i] = claimed->size();
        });
      }
      for (auto& t : racers) t.join();
      EXPECT_TRUE((got[0] == static_cast<size_t>(c.block)) != (got[1] == static_cast<size_t>(c.block)))
          << got[0] << " and " << got[1];
      EXPECT_EQ(got[0] + got[1], static_cast<size_t>(c.block));
      EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"n": )" + std::to_string(first) + "}"), 1);
      next += c.block;
    }
  }
  // A block that meets a number another run has stops there.
  ASSERT_TRUE(a->claim(next + 2, Emails(next + 2, 1)).ok());
  auto prefix = b->claim(next, Emails(next, 5));
  ASSERT_TRUE(prefix.ok());
  ASSERT_EQ(prefix->size(), 2u);
  EXPECT_EQ((*prefix)[1].number, next + 1);
  EXPECT_EQ((*prefix)[1].state, AccountState::kClaimed);
  auto looked = a->look();
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->highest, next + 2);
  cancel();
}

TEST_F(StorePoolTest, ClaimChangesOnlyByItsHolderAndInOrderAndTheFirstConfirmedComeByNumber) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  const LedgerSettings s = RunSetup(db().Name());
  auto mine = OpenPool(ctx, s);
  auto other = OpenPool(ctx, s);
  ASSERT_TRUE(mine && other);
  auto claimed = mine->claim(1, Emails(1, 4));
  ASSERT_TRUE(claimed.ok() && claimed->size() == 4u);
  for (int i : {3, 0, 2}) Confirm(*mine, (*claimed)[i], "u" + std::to_string(i + 1));
  ASSERT_FALSE(mine->Taken((*claimed)[1].email));

  EXPECT_TRUE(other->Stranded((*claimed)[0].email, "x")) << "not the other run's claim";
  EXPECT_TRUE(mine->Confirming((*claimed)[1].email)) << "taken is final";
  LedgerAccount again = (*claimed)[0];
  again.uid = "other";
  EXPECT_TRUE(mine->Registered(again)) << "registered only from claimed";

  auto first = other->firstConfirmed(2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].number, 1);
  EXPECT_EQ((*first)[0].uid, "u1");
  EXPECT_EQ((*first)[1].number, 3);
  EXPECT_EQ((*first)[1].challengeID, "ch-u3");
  EXPECT_EQ(other->firstConfirmed(10)->size(), 3u);
  std::vector<std::string> uids;
  ASSERT_FALSE(other->EachUID([&](const std::string& uid) { uids.push_back(uid); }));
  EXPECT_THAT(uids, ElementsAre("u1", "u3", "u4"));
  auto looked = other->look();
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->highest, 4);
  EXPECT_EQ(looked->lost, 1);
  EXPECT_TRUE(looked->others.empty());
  cancel();
}

TEST_F(StorePoolTest, ARunEndingLeavesNoClaimOpenForOthersToWaitFor) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  const LedgerSettings s = RunSetup(db().Name());
  auto ending = OpenPool(ctx, s);
  ASSERT_TRUE(ending);
  auto claimed = ending->claim(1, Emails(1, 2));
  ASSERT_TRUE(claimed.ok() && claimed->size() == 2u);
  LedgerAccount registered = (*claimed)[1];
  registered.uid = "u2";
  registered.challengeID = "ch-2";
  ASSERT_FALSE(ending->Registered(registered));
  ASSERT_FALSE(ending->EndClaims());
  // What the run would still write after its end (an answer that came
  // meanwhile, the next block) is refused: none of it may land after the end.
  EXPECT_THAT(ending->Confirming(registered.email).Message(), HasSubstr("this run has ended its claims"));
  EXPECT_FALSE(ending->claim(3, Emails(3, 1)).ok());
  EXPECT_FALSE(ending->EndClaims()) << "a second end";
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"n": 2, "state": "registered"})"), 1);
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"n": 3})"), 0);

  auto later = OpenPool(ctx, s);
  ASSERT_TRUE(later);
  auto looked = later->look();
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->lost, 1) << "the one never answered is stranded";
  ASSERT_EQ(looked->others.size(), 1u);
  EXPECT_EQ(looked->others[0].account.email, registered.email);
  EXPECT_TRUE(looked->others[0].dead) << "its lease ended with its run";
  EXPECT_THAT(db().Documents(mongo::kAccountPoolCollection, R"({"n": 1})"),
              testing::Each(testing::Truly([](const mongo::Document& d) {
                return testsupport::TextOf(d, "why").value_or("").rfind("unknown: ", 0) == 0;
              })));
  cancel();
}

// A run past its deadline can send nothing: its end sends nothing and says
// nothing, and its claims end with its lease.
TEST_F(StorePoolTest, ARunEndingPastItsDeadlineSendsNothing) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  auto ending = OpenPool(ctx, RunSetup(db().Name()));
  ASSERT_TRUE(ending);
  ASSERT_TRUE(ending->claim(1, Emails(1, 1)).ok());
  auto [over, end] = context::WithTimeout(context::Context::Background(), 0s);
  EXPECT_FALSE(ending->EndClaims(over));
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"n": 1, "state": "claimed"})"), 1);
  EXPECT_THAT(ending->claim(2, Emails(2, 1)).error().Message(), HasSubstr("this run has ended its claims"));
  end();
  cancel();
}

// Claims that other runs left: which are dead, that one run alone takes a
// dead one over, and that the new holder then changes it.
TEST_F(StorePoolTest, DeadClaimsAreTakenOverByOneRunAloneAndLiveOnesAreNot) {
  const ProcessIdentity self = ThisProcessIdentity();
  ProcessIdentity gone = self;
  gone.PID = GonePID();
  ProcessIdentity elsewhere{"elsewhere.test", 1, "boot", "pid:[1]", 1};
  const int64_t now = clock::NowMillis();
  const auto soon = WallClock::now() + 60s;
  const auto past = WallClock::now() - 1s;
  struct Case {
    const char* name;
    std::string claim;
    bool dead;
    AccountState state;
  } cases[] = {
      {"registered, its challenge known, lease ended",
       StoredClaim(1, "registered", elsewhere, past, "ch-1", now - 1000, 600), true, AccountState::kRegistered},
      {"claimed, no challenge, holder gone", StoredClaim(2, "claimed", gone, soon, "", 0, 0), true,
       AccountState::kClaimed},
      {"confirming, its challenge expired, lease ended",
       StoredClaim(3, "confirming", elsewhere, past, "ch-3", now - 900000, 600), true, AccountState::kConfirming},
      {"registered, holder live elsewhere", StoredClaim(4, "registered", elsewhere, soon, "ch-4", now, 600), false,
       AccountState::kRegistered},
      {"claimed by this very process", StoredClaim(5, "claimed", self, soon, "", 0, 0), false,
       AccountState::kClaimed},
  };
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 30s);
  const LedgerSettings s = RunSetup(db().Name());
  ASSERT_TRUE(OpenPool(ctx, s));
  for (const Case& c : cases) db().Insert(mongo::kAccountPoolCollection, c.claim);

  constexpr int kRecoverers = 4;
  std::vector<std::unique_ptr<StorePool>> recoverers;
  for (int i = 0; i < kRecoverers; ++i) recoverers.push_back(OpenPool(ctx, s));
  // A holder seen gone counts as dead once it has been gone a while: a
  // request it sent before it died may still be on its way.
  auto looked = recoverers[0]->look();
  ASSERT_TRUE(looked.ok());
  ASSERT_EQ(looked->others.size(), std::size(cases));
  EXPECT_FALSE(looked->others[1].dead) << "at once";
  for (auto limit = context::Clock::now() + 10s; looked.ok() && !looked->others[1].dead;) {
    ASSERT_LT(context::Clock::now(), limit) << "the gone holder's claim never counted as dead";
    std::this_thread::sleep_for(50ms);
    looked = recoverers[0]->look();
  }
  ASSERT_TRUE(looked.ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const OpenClaim& claim = looked->others[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim.account.number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(claim.account.state, c.state);
    EXPECT_EQ(claim.dead, c.dead);
    if (!c.dead) continue;
    std::atomic<int> won{0};
    std::vector<std::thread> racing;
    for (auto& r : recoverers) {
      racing.emplace_back([&, pool = r.get()] {
        auto taken = pool->takeOver(claim);
        EXPECT_TRUE(taken.ok());
        if (taken.ok() && *taken) ++won;
      });
    }
    for (auto& t : racing) t.join();
    EXPECT_EQ(won.load(), 1);
  }
  // The new holders strand what cannot be confirmed any more; the live
  // claims stay as they were.
  for (auto& r : recoverers) {
    for (const Case& c : cases) {
      if (c.dead && c.state != AccountState::kRegistered) {
        (void)r->Stranded(Emails(static_cast<int64_t>(&c - cases) + 1, 1)[0], "gone");
      }
    }
  }
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"state": "stranded", "why": "gone"})"), 2);
  EXPECT_EQ(db().Count(mongo::kAccountPoolCollection, R"({"n": 4, "token": {"$oid": "65f0000000000000000000a4"}})"),
            1);
  for (auto& r : recoverers) ASSERT_FALSE(r->EndClaims());
  EXPECT_EQ(db().Count(kLocks), 0) << "the takeover guards go with their runs";
  cancel();
}

// A guard that a run left when it died between the guard and its update
// blocks no takeover once it has ended; a live one does.
TEST_F(StorePoolTest, AGuardLeftByARunThatDiedBlocksTheTakeoverOnlyWhileItLasts) {
  ProcessIdentity elsewhere{"elsewhere.test", 1, "boot", "pid:[1]", 1};
  const auto past = WallClock::now() - 1s;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 30s);
  const LedgerSettings s = RunSetup(db().Name());
  auto pool = OpenPool(ctx, s);
  ASSERT_TRUE(pool);
  db().Insert(mongo::kAccountPoolCollection, StoredClaim(1, "registered", elsewhere, past, "ch-1", 1, 600));
  db().Insert(mongo::kAccountPoolCollection, StoredClaim(2, "registered", elsewhere, past, "ch-2", 1, 600));
  struct Case {
    int64_t n;
    WallClock::time_point guardUntil;
    bool taken;
  } cases[] = {{1, WallClock::now() + 60s, false}, {2, past, true}};
  auto looked = pool->look();
  ASSERT_TRUE(looked.ok());
  ASSERT_EQ(looked->others.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string guard = "pool-load-1-" + std::to_string(c.n) + "-65f0000000000000000000a" + std::to_string(c.n);
    db().Insert(kLocks, R"({"_id": ")" + guard + R"(", "host": "elsewhere.test", "pid": 1, "until": {"$date": )" +
                            std::to_string(clock::UnixMillis(c.guardUntil)) +
                            R"(}, "token": {"$oid": "65f0000000000000000000ff"}})");
    auto taken = pool->takeOver(looked->others[static_cast<size_t>(c.n - 1)]);
    ASSERT_TRUE(taken.ok()) << taken.error().Message();
    EXPECT_EQ(*taken, c.taken);
  }
  cancel();
}

TEST_F(StorePoolTest, TenantIDIsRecordedOnceAndAnotherIsRefused) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  LedgerSettings s = RunSetup(db().Name());
  auto pool = OpenPool(ctx, s);
  ASSERT_TRUE(pool);
  ASSERT_FALSE(pool->RecordTenantID("t-1"));
  EXPECT_FALSE(pool->RecordTenantID("t-1"));
  auto later = OpenPool(ctx, s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->tenantID(), "t-1");
  errors::Error err = later->RecordTenantID("t-2");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(R"(holds the accounts of tenant id "t-1", and the store gives "t-2")"));
  s.tenantID = "t-3";
  err = OpenError(ctx, s);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(R"(-tenant-id "t-1" there, "t-3" here)"));
  cancel();
}

}  // namespace
}  // namespace brimwell::cmd
