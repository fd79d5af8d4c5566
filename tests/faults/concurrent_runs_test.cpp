// Several runs against one database at the same time, and a reader beside a
// run. The seed lock lets one run at a time write, so every run succeeds and
// the store ends exactly as one clean run per tenant leaves it, with or
// without the service's unique indexes; a run killed while holding the lock
// does not hold up the next; a reader never sees a torn tree or a role
// without links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <thread>

#include "internal/library/context/context.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"
#include "tests/faults/fault_run.hpp"
#include "tests/faults/seeded_state.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::fault_test {
namespace {

using cli_test::PeerArgs;
using cli_test::PeersProcess;
using testsupport::Outcome;
using ::testing::Each;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace repo = permission::repository;

constexpr int kRuns = 30;
const char kTenant[] = "tn_concurrent";

// The unique indexes the service's own migrations put on these collections;
// without them nothing stops two runs from creating the same role twice.
void CreateServiceIndexes(const mongo::Conf& conf) {
  auto ctx = context::Context::Background();
  auto check = [](errors::Error err) { ASSERT_FALSE(err) << err.Message(); };
  check(std::dynamic_pointer_cast<repo::permissionRepository>(repo::NewPermissionRepository({&conf}))
            ->Index20260521001UP(ctx));
  check(std::dynamic_pointer_cast<repo::roleRepository>(repo::NewRoleRepository({&conf}))->Index20260521001UP(ctx));
  check(std::dynamic_pointer_cast<repo::rolePermissionRepository>(repo::NewRolePermissionRepository({&conf}))
            ->Index20260521001UP(ctx));
  check(std::dynamic_pointer_cast<repo::userRoleRepository>(repo::NewUserRoleRepository({&conf}))
            ->Index20260521001UP(ctx));
}

std::vector<std::string> RunArgsOn(const PeersProcess& peers, const std::string& email, const std::string& host,
                                   int port, const std::string& db, const std::string& tenant = kTenant) {
  std::vector<std::string> args = PeerArgs(peers, email);
  auto store = StoreArgs(host, port, db);
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", tenant});
  return args;
}

std::vector<std::string> RunArgs(const PeersProcess& peers, const std::string& email, const std::string& db,
                                 const std::string& tenant = kTenant) {
  StoreAddress shared = SharedStore();
  return RunArgsOn(peers, email, shared.host, shared.port, db, tenant);
}

// A run on `db` through `gate`, held once it has taken the seed lock.
std::unique_ptr<testsupport::Process> StartHoldingTheLease(const PeersProcess& peers, const std::string& email,
                                                           const std::string& db, testsupport::Relay& gate) {
  return StartHeldAtStoreLog(RunArgsOn(peers, email, "127.0.0.1", gate.Port(), db), gate, "brimwell_locks",
                             "InsertOne - ok");
}

// What one clean run leaves for `tenant`, as SeededState lines.
SeededState CleanState(const PeersProcess& peers, const std::vector<std::string>& tenants) {
  testsupport::TestDatabase clean;
  EXPECT_TRUE(clean.ok());
  for (const std::string& tenant : tenants) {
    Outcome o = cli_test::RunBrimwell(RunArgs(peers, "k6-clean-" + tenant + "@example.test", clean.Name(), tenant));
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  }
  return ReadSeededState(testsupport::ServerURI(), clean.Name());
}

// The number of links per "tenant/role key".
std::map<std::string, int> LinksPerRole(const SeededState& state) {
  std::map<std::string, int> counts;
  for (const std::string& line : state.links) ++counts[line.substr(0, line.find(" -> "))];
  return counts;
}

// `db` holds exactly what one clean run per tenant leaves: the catalog with
// parents by id, five roles per tenant with their links (17/11/5/4/5), and
// `grants` grants of tenant_admin, one per account; and no lease.
void ExpectCleanSeed(const testsupport::TestDatabase& db, const PeersProcess& peers,
                     const std::vector<std::string>& tenants, size_t grants) {
  SeededState after = ReadSeededState(testsupport::ServerURI(), db.Name());
  ASSERT_EQ(after.error, "");
  SeededState expected = CleanState(peers, tenants);
  ASSERT_EQ(expected.permissions.size(), kCatalogSize);
  ASSERT_EQ(expected.roles.size(), kSystemRoles * tenants.size());
  EXPECT_EQ(after.permissions, expected.permissions);
  EXPECT_EQ(after.roles, expected.roles);
  EXPECT_EQ(after.links, expected.links);
  for (const std::string& tenant : tenants) {
    const std::map<std::string, int> want = {{tenant + "/member", 4},        {tenant + "/member_manager", 5},
                                             {tenant + "/tenant_admin", 11}, {tenant + "/tenant_owner", 17},
                                             {tenant + "/viewer", 5}};
    for (const auto& [role, count] : want) EXPECT_EQ(LinksPerRole(after)[role], count) << role;
  }
  std::set<std::string> accounts(after.grants.begin(), after.grants.end());
  EXPECT_THAT(after.grants, SizeIs(grants));
  EXPECT_EQ(accounts.size(), after.grants.size()) << "one grant per account";
  EXPECT_THAT(after.grants, Each(HasSubstr(" -> tenant_admin source=manual")));
  EXPECT_EQ(db.Count("brimwell_locks"), 0) << "no lease left";
}

struct ConcurrentCase {
  const char* name;
  bool serviceIndexes;
  std::vector<std::string> tenants;  // the runs take them in turn
};

std::ostream& operator<<(std::ostream& os, const ConcurrentCase& c) { return os << c.name; }

class ConcurrentRunsTest : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentRunsTest, EverySucceedsAndTheStoreHoldsOneCleanSeedPerTenant) {
  const ConcurrentCase& c = GetParam();
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  if (c.serviceIndexes) CreateServiceIndexes(db.Conf());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());

  std::vector<std::unique_ptr<testsupport::Process>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string& tenant = c.tenants[static_cast<size_t>(i) % c.tenants.size()];
    runs.push_back(
        cli_test::StartBrimwell(RunArgs(peers, "k6-par" + std::to_string(i) + "@example.test", db.Name(), tenant)));
  }
  for (auto& run : runs) {
    Outcome o = run->Wait(milliseconds(60000));
    ASSERT_FALSE(o.timed_out) << o.Describe();
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(ExportLines(o.out), SizeIs(4)) << o.Describe();
  }

  ExpectCleanSeed(db, peers, c.tenants, kRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ConcurrentRunsTest,
    ::testing::Values(ConcurrentCase{"one_tenant_service_indexes", true, {kTenant}},
                      ConcurrentCase{"one_tenant_no_indexes", false, {kTenant}},
                      ConcurrentCase{"two_tenants_service_indexes", true, {kTenant, "tn_concurrent_b"}},
                      ConcurrentCase{"two_tenants_no_indexes", false, {kTenant, "tn_concurrent_b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeedLockRunTest, RunKilledWhileHoldingTheLockDoesNotHoldUpTheNext) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  StoreAddress shared = SharedStore();
  testsupport::Relay gate(shared.host, shared.port);
  auto killed = StartHoldingTheLease(peers, "k6-killed@example.test", db.Name(), gate);
  ASSERT_TRUE(killed);
  killed->Signal(SIGKILL);
  Outcome gone = killed->Wait(milliseconds(10000));  // reaped: its pid names no process any more
  ASSERT_TRUE(gone.signaled()) << gone.Describe();
  ASSERT_EQ(db.Count("brimwell_locks"), 1) << "the killed run left its lease";

  Outcome next = cli_test::RunBrimwell(RunArgs(peers, "k6-next@example.test", db.Name()), {}, milliseconds(60000));
  EXPECT_EQ(next.exit_code(), 0) << next.Describe();
  EXPECT_THAT(next.err, Not(HasSubstr("waiting for the seed lock"))) << "taken over at once";
  EXPECT_EQ(db.Count("brimwell_locks"), 0);
}

TEST(SeedLockRunTest, ReaderDuringAReseedSeesTheTreeAndEveryRoleLinked) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  Outcome first = cli_test::RunBrimwell(RunArgs(peers, "k6-first@example.test", db.Name()), {}, milliseconds(60000));
  ASSERT_EQ(first.exit_code(), 0) << first.Describe();
  std::vector<std::string> roleIDs;
  for (const auto& role : db.Documents("roles")) roleIDs.push_back(testsupport::IDOf(role));
  ASSERT_EQ(roleIDs.size(), kSystemRoles);

  auto reseed = cli_test::StartBrimwell(RunArgs(peers, "k6-again@example.test", db.Name()));
  int reads = 0;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Outcome o = reseed->Wait(milliseconds(60000));
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    done = true;
  });
  do {
    ++reads;
    EXPECT_GE(db.Count("permissions", R"({"parent": {"$nin": ["", null]}})"), 21) << "read " << reads;
    for (const std::string& id : roleIDs) {
      EXPECT_GE(db.Count("role_permissions", R"({"role_id": ")" + id + R"("})"), 1) << "role " << id << ", read " << reads;
    }
  } while (!done);
  waiter.join();
  RecordProperty("reads", reads);
}

// The lines of `out` in which the seed lock was taken over (its conditional update).
int Takeovers(const std::string& out) {
  int n = 0;
  for (const std::string& line : cli_test::Lines(out)) {
    if (line.find("mongo(brimwell_locks) - UpdateOne - ok") != std::string::npos) ++n;
  }
  return n;
}

struct WrappedCase {
  const char* name;
  std::vector<std::string> wrapper;  // every other run goes through it
  std::vector<std::string> env;
};

std::ostream& operator<<(std::ostream& os, const WrappedCase& c) { return os << c.name; }

class MixedRunsTest : public ::testing::TestWithParam<WrappedCase> {};

// Runs whose holders another run cannot see as processes, or whose clocks
// disagree with the store's by 70 s: every run waits its turn (no lease is
// taken over), succeeds, and the store ends exact.
TEST_P(MixedRunsTest, EveryRunWaitsItsTurnAndTheStoreEndsExact) {
  const WrappedCase& c = GetParam();
  if (c.wrapper.empty()) FAIL() << "libfaketime is not installed (scripts/install-deps.sh installs it)";
  if (std::string why = cli_test::WrapperRefused(c.wrapper); !why.empty()) {
    if (c.wrapper.front() == "/usr/bin/unshare") GTEST_SKIP() << "the kernel refuses a pid namespace here: " << why;
    FAIL() << c.wrapper.front() << " does not run (scripts/install-deps.sh installs it): " << why;
  }
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  constexpr int kMixed = 8;
  std::vector<std::unique_ptr<testsupport::Process>> runs;
  for (int i = 0; i < kMixed; ++i) {
    auto args = RunArgs(peers, "k6-mixed" + std::to_string(i) + "@example.test", db.Name());
    runs.push_back(i % 2 == 0 ? cli_test::StartBrimwellUnder(c.wrapper, args, c.env) : cli_test::StartBrimwell(args));
  }
  for (auto& run : runs) {
    Outcome o = run->Wait(milliseconds(60000));
    ASSERT_FALSE(o.timed_out) << o.Describe();
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_EQ(Takeovers(o.out), 0) << o.Describe();
    // The lease's times are the store's, whatever the run's clock says.
    for (const std::string& line : cli_test::Lines(o.out)) {
      if (line.find("mongo(brimwell_locks) - InsertOne - ok") == std::string::npos) continue;
      const size_t at = line.find("Since\\\":\\\"");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string since = line.substr(at + 10, 19);  // 2026-12-20T14:00:00
      std::tm tm{};
      ASSERT_NE(strptime(since.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
      const auto written = std::chrono::system_clock::from_time_t(timegm(&tm));
      EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - written), std::chrono::seconds(65)) << line;
    }
  }
  ExpectCleanSeed(db, peers, {kTenant}, kMixed);
}

// ASAN_OPTIONS of this process with `more` added (a no-op in other builds).
std::string SanitizerOptions(const std::string& more) {
  const char* have = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(have != nullptr ? std::string(have) + ":" : "") + more;
}

INSTANTIATE_TEST_SUITE_P(
    Leases, MixedRunsTest,
    ::testing::Values(
        // A holder in another pid namespace has a pid that names no process
        // (or another one) for the runs outside it. The leak checker cannot
        // stop the threads of a process whose /proc shows another namespace.
        WrappedCase{"other_pid_namespaces", {"/usr/bin/unshare", "--pid", "--fork"}, {SanitizerOptions("detect_leaks=0")}},
        // The preloaded clock library comes before the sanitizer's runtime.
        WrappedCase{"clock_70s_ahead", cli_test::FakeClockWrapper("+70s"), {SanitizerOptions("verify_asan_link_order=0")}},
        WrappedCase{"clock_70s_behind", cli_test::FakeClockWrapper("-70s"), {SanitizerOptions("verify_asan_link_order=0")}}),
    [](const auto& info) { return std::string(info.param.name); });

// A holder stopped inside the store phase until well past its lease: the
// waiter takes the lease over once it has ended and seeds; the holder, let
// go again, sends nothing more (its deadline has passed) and fails.
TEST(SeedLockRunTest, HolderStoppedPastItsLeaseWritesNothingAfterIt) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  const auto started = Clock::now();
  // Stopped as soon as it holds the lease, with its whole seed still ahead;
  // what it had sent by then goes on to the store.
  StoreAddress shared = SharedStore();
  testsupport::Relay gate(shared.host, shared.port);
  auto holder = StartHoldingTheLease(peers, "k6-stopped@example.test", db.Name(), gate);
  ASSERT_TRUE(holder);
  holder->Stop();
  gate.Ungate();

  // The waiter's deadline lies well past the holder's lease (its deadline
  // plus 5.5 s), so that it can outwait it and still seed.
  std::this_thread::sleep_until(started + std::chrono::seconds(20));
  Outcome waiter =
      cli_test::RunBrimwell(RunArgs(peers, "k6-waiter@example.test", db.Name()), {}, milliseconds(90000));
  EXPECT_EQ(waiter.exit_code(), 0) << waiter.Describe();
  EXPECT_THAT(waiter.err, HasSubstr("waiting for the seed lock, held by pid ")) << waiter.Describe();
  EXPECT_EQ(Takeovers(waiter.out), 1) << waiter.Describe();

  holder->Signal(SIGCONT);
  Outcome late = holder->Wait(milliseconds(30000));
  ASSERT_FALSE(late.timed_out) << late.Describe();
  // Its next handle's check (status 2) or its next request (status 1) finds
  // the deadline passed.
  EXPECT_THAT(late.exit_code(), testing::AnyOf(1, 2)) << late.Describe();
  EXPECT_THAT(ExportLines(late.out), IsEmpty());
  ExpectCleanSeed(db, peers, {kTenant}, 1);
}

// The store stalls right after the lease is taken: the run ends (its next
// handle's check or its next request gives up) and tries to give the lease
// back; whatever it left, the next run takes over at once and seeds.
TEST(SeedLockRunTest, StoreStalledRightAfterTheLeaseHoldsUpNoLaterRun) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  // The relay answers nothing more once the lease is in.
  StoreAddress shared = SharedStore();
  testsupport::Relay stalled(shared.host, shared.port);
  auto run = StartHoldingTheLease(peers, "k6-stalled@example.test", db.Name(), stalled);
  ASSERT_TRUE(run);
  Outcome first = run->Wait(milliseconds(75000));
  ASSERT_FALSE(first.timed_out) << first.Describe();
  EXPECT_THAT(first.exit_code(), testing::AnyOf(1, 2)) << first.Describe();
  EXPECT_THAT(first.err, HasSubstr("mongo(brimwell_locks) - DeleteOne")) << "tried to give the lease back";

  Outcome next = cli_test::RunBrimwell(RunArgs(peers, "k6-after@example.test", db.Name()), {}, milliseconds(60000));
  EXPECT_EQ(next.exit_code(), 0) << next.Describe();
  EXPECT_THAT(next.err, Not(HasSubstr("waiting for the seed lock"))) << next.Describe();
  ExpectCleanSeed(db, peers, {kTenant}, 1);
}

// A lease no run writes (by hand, ending a day from now) fails a run at once
// with the way to remove it; removed that way, the next run seeds.
TEST(SeedLockRunTest, LeaseWrittenByHandFarAheadIsReportedWithTheWayToRemoveIt) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  const auto dayAhead = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch());
  db.Insert("brimwell_locks", R"({"_id": "seed", "host": "by-hand", "pid": 1, "since": {"$date": "2026-01-01T00:00:00Z"},
      "until": {"$date": {"$numberLong": ")" + std::to_string(dayAhead.count()) +
                                  R"("}}, "token": {"$oid": "65f0000000000000000000cc"}})");
  const auto started = Clock::now();
  Outcome stuck = cli_test::RunBrimwell(RunArgs(peers, "k6-stuck@example.test", db.Name()), {}, milliseconds(60000));
  EXPECT_EQ(stuck.exit_code(), 1) << stuck.Describe();
  EXPECT_LT(Clock::now() - started, milliseconds(40000)) << "not waited for";
  const std::string removal = R"(db.brimwell_locks.deleteOne({_id: "seed", token: ObjectId("65f0000000000000000000cc")}))";
  EXPECT_THAT(cli_test::LastMessage(stuck.err), HasSubstr(removal)) << stuck.Describe();
  const std::vector<std::string> lines = cli_test::Lines(stuck.err);
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("E11000") != std::string::npos; }),
            1)
      << "no failed insert per try";
  ASSERT_EQ(db.Count("brimwell_locks"), 1);

  auto handle = testsupport::OpenQuietly(&db.Conf(), "brimwell_locks");
  ASSERT_NE(handle, nullptr);
  auto removed = handle->GetClient().DeleteOne(
      context::Context::Background(),
      testsupport::FromJSON(R"({"_id": "seed", "token": {"$oid": "65f0000000000000000000cc"}})"));
  ASSERT_TRUE(removed.ok() && *removed == 1);
  Outcome next = cli_test::RunBrimwell(RunArgs(peers, "k6-unstuck@example.test", db.Name()), {}, milliseconds(60000));
  EXPECT_EQ(next.exit_code(), 0) << next.Describe();
  ExpectCleanSeed(db, peers, {kTenant}, 1);
}

// What two writers at once or a writer cut off can leave, made by hand on a
// seeded tenant: one run repairs it all and says so; the next finds nothing.
TEST(SeedRepairRunTest, OneRunRepairsCopiesAndWrongParents) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  Outcome seeded = cli_test::RunBrimwell(RunArgs(peers, "k6-first@example.test", db.Name()), {}, milliseconds(60000));
  ASSERT_EQ(seeded.exit_code(), 0) << seeded.Describe();

  const mongo::Conf& conf = db.Conf();
  auto model = [&](const char* collection) {
    auto handle = testsupport::OpenQuietly(&conf, collection);
    return std::shared_ptr<mongo::Model>(handle, &handle->GetClient());
  };
  auto ctx = context::Context::Background();
  auto idOf = [&](const char* collection, const std::string& filter) {
    auto docs = db.Documents(collection, filter);
    bson_iter_t it;
    char hex[25] = {0};
    if (!docs.empty() && bson_iter_init_find(&it, docs[0].get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
      bson_oid_to_string(bson_iter_oid(&it), hex);
    }
    return std::string(hex);
  };
  auto set = [&](const char* collection, const std::string& filter, const std::string& update) {
    auto changed = model(collection)->UpdateOne(ctx, testsupport::FromJSON(filter), testsupport::FromJSON(update), false);
    ASSERT_TRUE(changed.ok() && *changed == 1) << filter;
  };
  const std::string member = idOf("permissions", R"({"name": "member.info.management"})");
  const std::string owner = idOf("roles", R"({"key": "tenant_owner"})");
  const std::string admin = idOf("roles", R"({"key": "tenant_admin"})");
  ASSERT_FALSE(member.empty() || owner.empty() || admin.empty());

  // A later copy of a root that a child hangs below and a role links.
  db.Insert("permissions", R"({"_id": {"$oid": "7f0000000000000000000001"}, "name": "member.info.management", "status": "open",
      "type": "backend_user", "create_at": {"$numberLong": "4102444800000"}, "update_at": {"$numberLong": "4102444800000"}})");
  set("permissions", R"({"name": "member.basic.info"})", R"({"$set": {"parent": "7f0000000000000000000001"}})");
  db.Insert("role_permissions", R"({"tenant_id": ")" + std::string(kTenant) + R"(", "role_id": ")" + owner +
                                    R"(", "permission_id": "7f0000000000000000000001"})");
  // Parents left empty, or written as a name.
  set("permissions", R"({"name": "member.admin.list"})", R"({"$set": {"parent": ""}})");
  set("permissions", R"({"name": "tenant.read"})", R"({"$set": {"parent": "tenant.management"}})");
  // A second tenant_owner without links, and a second tenant_admin that an
  // account was granted, with one link.
  db.Insert("roles", R"({"_id": {"$oid": "7f0000000000000000000002"}, "tenant_id": ")" + std::string(kTenant) +
                         R"(", "key": "tenant_owner", "display_name": "Owner", "status": "open", "is_system": true,
      "create_at": {"$numberLong": "4102444800000"}, "update_at": {"$numberLong": "4102444800000"}})");
  db.Insert("roles", R"({"_id": {"$oid": "7f0000000000000000000003"}, "tenant_id": ")" + std::string(kTenant) +
                         R"(", "key": "tenant_admin", "display_name": "Admin", "status": "open", "is_system": true,
      "create_at": {"$numberLong": "4102444800000"}, "update_at": {"$numberLong": "4102444800000"}})");
  db.Insert("role_permissions", R"({"tenant_id": ")" + std::string(kTenant) +
                                    R"(", "role_id": "7f0000000000000000000003", "permission_id": ")" + member + R"("})");
  db.Insert("user_roles", R"({"tenant_id": ")" + std::string(kTenant) +
                              R"(", "uid": "k6-by-hand", "role_id": "7f0000000000000000000003", "source": "manual"})");

  Outcome repair = cli_test::RunBrimwell(RunArgs(peers, "k6-repair@example.test", db.Name()), {}, milliseconds(60000));
  ASSERT_EQ(repair.exit_code(), 0) << repair.Describe();
  // Both links on copies have their equals on the kept documents already.
  EXPECT_THAT(repair.err, HasSubstr("[brimwell] seed report: catalog=26 roles=0 role_perms=42 repaired: permissions=1 "
                                    "parents=3 roles=2 links_moved=0 links_removed=2 grants_moved=1 grants_removed=0"))
      << repair.Describe();
  ExpectCleanSeed(db, peers, {kTenant}, 3);

  Outcome again = cli_test::RunBrimwell(RunArgs(peers, "k6-again@example.test", db.Name()), {}, milliseconds(60000));
  ASSERT_EQ(again.exit_code(), 0) << again.Describe();
  EXPECT_THAT(again.err, Not(HasSubstr("repaired:"))) << again.Describe();
}

// The id text of `doc`, or "" when it has no object id.
std::string IDText(const mongo::Document& doc) {
  bson_iter_t it;
  char hex[25] = {0};
  if (bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

std::string TextOf(const mongo::Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

TEST(SeedLockRunTest, ReaderDuringAFirstSeedSeesEveryPermissionWithItsParentAndEveryRoleLinked) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  auto seed = cli_test::StartBrimwell(RunArgs(peers, "k6-first@example.test", db.Name()));
  int reads = 0;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Outcome o = seed->Wait(milliseconds(60000));
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    done = true;
  });
  do {
    ++reads;
    // Roles first: a role seen here must have its links by the time they are read.
    const auto roles = db.Documents("roles");
    const auto perms = db.Documents("permissions");
    std::set<std::string> ids;
    for (const auto& p : perms) ids.insert(IDText(p));
    for (const auto& p : perms) {
      const std::string parent = TextOf(p, "parent");
      EXPECT_TRUE(parent.empty() || ids.contains(parent)) << TextOf(p, "name") << " without its parent, read " << reads;
      const bool root = TextOf(p, "name").ends_with(".management");  // the catalog's five roots
      EXPECT_TRUE(root || !parent.empty()) << TextOf(p, "name") << " without a parent, read " << reads;
    }
    for (const auto& role : roles) {
      EXPECT_GE(db.Count("role_permissions", R"({"role_id": ")" + IDText(role) + R"("})"), 1)
          << TextOf(role, "key") << " without links, read " << reads;
    }
  } while (!done);
  waiter.join();
  RecordProperty("reads", reads);
}

}  // namespace
}  // namespace brimwell::fault_test
