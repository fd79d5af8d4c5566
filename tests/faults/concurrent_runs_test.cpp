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

namespace brimwell::fault_test {
namespace {

using cli_test::PeerArgs;
using cli_test::PeersProcess;
using testsupport::Outcome;
using ::testing::Each;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace repo = permission::repository;

constexpr int kRuns = 8;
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

std::vector<std::string> RunArgs(const PeersProcess& peers, const std::string& email, const std::string& db,
                                 const std::string& tenant = kTenant) {
  StoreAddress shared = SharedStore();
  std::vector<std::string> args = PeerArgs(peers, email);
  auto store = StoreArgs(shared.host, shared.port, db);
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", tenant});
  return args;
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

  SeededState after = ReadSeededState(testsupport::ServerURI(), db.Name());
  ASSERT_EQ(after.error, "");
  SeededState expected = CleanState(peers, c.tenants);
  ASSERT_EQ(expected.permissions.size(), kCatalogSize);
  ASSERT_EQ(expected.roles.size(), kSystemRoles * c.tenants.size());
  EXPECT_EQ(after.permissions, expected.permissions);
  EXPECT_EQ(after.roles, expected.roles);
  EXPECT_EQ(after.links, expected.links);
  for (const std::string& tenant : c.tenants) {
    const std::map<std::string, int> want = {{tenant + "/member", 4},        {tenant + "/member_manager", 5},
                                             {tenant + "/tenant_admin", 11}, {tenant + "/tenant_owner", 17},
                                             {tenant + "/viewer", 5}};
    for (const auto& [role, count] : want) EXPECT_EQ(LinksPerRole(after)[role], count) << role;
  }
  EXPECT_THAT(after.grants, SizeIs(kRuns));  // one per account: every run registered its own
  EXPECT_THAT(after.grants, Each(HasSubstr(" -> tenant_admin source=manual")));
  EXPECT_EQ(db.Count("brimwell_locks"), 0) << "every run gave the lock back";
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
  auto killed = cli_test::StartBrimwell(RunArgs(peers, "k6-killed@example.test", db.Name()));
  ASSERT_TRUE(killed->WaitForText(testsupport::Process::kOut, "mongo(brimwell_locks) - InsertOne - ok", milliseconds(20000)))
      << killed->Wait(milliseconds(1000)).Describe();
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
