// Several runs against one database at the same time. Nothing coordinates
// them, so each may lose a race: it then fails with one clear message. No
// document may come out broken, and a later single run leaves exactly the
// state of one clean run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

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

using cli_test::Outcome;
using cli_test::PeerArgs;
using cli_test::PeersProcess;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
namespace repo = permission::repository;

constexpr int kRuns = 6;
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

std::vector<std::string> RunArgs(const PeersProcess& peers, const std::string& email, const std::string& db) {
  StoreAddress shared = SharedStore();
  std::vector<std::string> args = PeerArgs(peers, email);
  auto store = StoreArgs(shared.host, shared.port, db);
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-tenant-id", kTenant});
  return args;
}

TEST(ConcurrentRunsTest, EachSucceedsOrFailsClearlyAndALaterRunRepairs) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  CreateServiceIndexes(db.Conf());
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());

  std::vector<std::unique_ptr<cli_test::Process>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(cli_test::StartBrimwell(RunArgs(peers, "k6-par" + std::to_string(i) + "@example.test", db.Name())));
  }
  int succeeded = 0;
  for (auto& run : runs) {
    Outcome o = run->Wait(milliseconds(60000));
    ASSERT_FALSE(o.timed_out) << o.Describe();
    if (o.exit_code() == 0) {
      ++succeeded;
      EXPECT_THAT(ExportLines(o.out), SizeIs(4)) << o.Describe();
      continue;
    }
    EXPECT_EQ(o.exit_code(), 1) << o.Describe();
    EXPECT_THAT(LastLine(o.err), AnyOf(StartsWith("[brimwell] seed roles: permission seed: "),
                                       StartsWith("[brimwell] assign tenant_admin: ")))
        << o.Describe();
    EXPECT_THAT(ExportLines(o.out), SizeIs(0)) << o.Describe();
  }
  RecordProperty("succeeded", succeeded);

  // Whatever the races left: no dangling reference, no missing member.
  SeededState raced = ReadSeededState(testsupport::ServerURI(), db.Name());
  ASSERT_EQ(raced.error, "");
  for (const auto* list : {&raced.permissions, &raced.roles, &raced.links, &raced.grants}) {
    for (const auto& line : *list) {
      EXPECT_THAT(line, Not(HasSubstr("<missing")));
      EXPECT_THAT(line, Not(HasSubstr("<absent>")));
    }
  }
  EXPECT_LE(raced.permissions.size(), kCatalogSize);
  EXPECT_LE(raced.roles.size(), kSystemRoles);

  Outcome last = cli_test::RunBrimwell(RunArgs(peers, "k6-after@example.test", db.Name()));
  ASSERT_EQ(last.exit_code(), 0) << last.Describe();
  SeededState after = ReadSeededState(testsupport::ServerURI(), db.Name());

  testsupport::TestDatabase clean;
  ASSERT_TRUE(clean.ok());
  CreateServiceIndexes(clean.Conf());
  Outcome reference = cli_test::RunBrimwell(RunArgs(peers, "k6-clean@example.test", clean.Name()));
  ASSERT_EQ(reference.exit_code(), 0) << reference.Describe();
  SeededState expected = ReadSeededState(testsupport::ServerURI(), clean.Name());
  ASSERT_EQ(expected.permissions.size(), kCatalogSize);
  ASSERT_EQ(expected.roles.size(), kSystemRoles);
  ASSERT_EQ(expected.links.size(), kLinksPerTenant);

  EXPECT_EQ(after.permissions, expected.permissions);
  EXPECT_EQ(after.roles, expected.roles);
  EXPECT_EQ(after.links, expected.links);
  EXPECT_THAT(after.grants, SizeIs(succeeded + 1));
  EXPECT_THAT(after.grants, Each(HasSubstr(" -> tenant_admin source=manual")));
}

}  // namespace
}  // namespace brimwell::fault_test
