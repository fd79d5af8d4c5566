// brimwell against a store that is missing, mute, stalls or dies: the run
// ends with the documented status and message within its limits, and a
// re-run over what a broken run left repairs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/faults/fault_run.hpp"
#include "tests/faults/seeded_state.hpp"
#include "tests/faults/store_server.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::fault_test {
namespace {

using cli_test::PeerArgs;
using cli_test::PeersProcess;
using testsupport::Outcome;
using ::testing::HasSubstr;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;


struct UnreachableCase {
  const char* name;
  bool silent;             // a listener that never answers instead of a closed port
  bool with_tenant_id;     // skip the lookup: the first handle is then "permissions"
  const char* first_collection;
};

std::ostream& operator<<(std::ostream& os, const UnreachableCase& c) { return os << c.name; }

class UnreachableStoreTest : public ::testing::TestWithParam<UnreachableCase> {};

// The first handle, opened before registering, cannot get a client: status
// 2 with the store's own message (no progress prefix) after the 10 s that
// the first contact may take, never a hang, no request to the registration API,
// and nothing printed for a shell.
TEST_P(UnreachableStoreTest, FirstHandleEndsTheRunWithStatusTwo) {
  const UnreachableCase& c = GetParam();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  // A proxy stalled from the start accepts connections and never answers.
  std::unique_ptr<testsupport::Relay> silent;
  int port = testsupport::ClosedLoopbackPort();
  if (c.silent) {
    StoreAddress shared = SharedStore();
    silent = std::make_unique<testsupport::Relay>(shared.host, shared.port);
    silent->Stall();
    port = silent->Port();
  }
  std::vector<std::string> args = PeerArgs(peers);
  auto store = StoreArgs("127.0.0.1", port, "fault_unreachable");
  args.insert(args.end(), store.begin(), store.end());
  if (c.with_tenant_id) args.insert(args.end(), {"-tenant-id", "tn_fixed"});

  auto started = Clock::now();
  Outcome o = cli_test::RunBrimwell(args, {}, milliseconds(30000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  EXPECT_THAT(LastLine(o.err), StartsWith("mongo: new model: ")) << o.Describe();
  EXPECT_LT(o.ended - started, milliseconds(25000)) << "ended by the store's own limit: " << o.Describe();
  EXPECT_THAT(o.out, HasSubstr("[DocumentDB] connecting to mongodb://127.0.0.1:" + std::to_string(port) +
                               " db=fault_unreachable coll=" + c.first_collection));
  EXPECT_THAT(o.out, Not(HasSubstr("[DocumentDB] connected")));
  EXPECT_THAT(ExportLines(o.out), IsEmpty());
  EXPECT_THAT(o.err, Not(HasSubstr("[brimwell] registering admin")));
  EXPECT_EQ(peers.Stats()["register"], 0);
}

INSTANTIATE_TEST_SUITE_P(Store, UnreachableStoreTest,
                         ::testing::Values(UnreachableCase{"closed_port", false, false, "tenants"},
                                           UnreachableCase{"closed_port_tenant_id", false, true, "brimwell_locks"},
                                           UnreachableCase{"silent_listener", true, true, "brimwell_locks"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store that stops answering once the seed has begun holds the run only
// until the run's 60 s deadline: the seed then fails with the store's error.
TEST(StalledStoreTest, SeedEndsByTheRunDeadline) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  StoreAddress shared = SharedStore();
  testsupport::Relay proxy(shared.host, shared.port);
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  auto started = Clock::now();
  // From the seed's first line on, the proxy holds every request.
  auto run = StartSeeding(peers, proxy, db.Name(), "tn_stalled");
  ASSERT_TRUE(run);
  Outcome o = run->Wait(milliseconds(90000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(LastLine(o.err), StartsWith("[brimwell] seed roles: permission seed: ")) << o.Describe();
  auto took = o.ended - started;
  EXPECT_GE(took, milliseconds(59000)) << o.Describe();
  EXPECT_LT(took, milliseconds(66000)) << o.Describe();
  EXPECT_THAT(ExportLines(o.out), IsEmpty());
}

struct LostCase {
  const char* name;
  bool tenant_id;  // -tenant-id: no lookup
  // The store goes away once the run has written this progress line, or
  // logged this operation on this collection.
  const char* line;
  const char* collection;
  const char* op;
  const char* fails;  // the last line's start
};

std::ostream& operator<<(std::ostream& os, const LostCase& c) { return os << c.name; }

class LostStoreTest : public ::testing::TestWithParam<LostCase> {};

// The store goes away after the first check (the relay in front of it dies,
// the store itself runs on): whatever step meets it ends the run with
// status 1 and the step's message once the store has not answered for the
// connectivity check's 10 s (and the look-up's 5 s), not at the run's
// deadline, here an hour away.
TEST_P(LostStoreTest, TheStepThatMeetsItEndsTheRun) {
  const LostCase& c = GetParam();
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  StoreAddress shared = SharedStore();
  PeersProcess peers({"-mongo-uri", testsupport::ServerURI(), "-mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  testsupport::Relay relay(shared.host, shared.port);
  std::vector<std::string> args = PeerArgs(peers);
  auto store = StoreArgs("127.0.0.1", relay.Port(), db.Name());
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-timeout", "1h"});
  if (c.tenant_id) args.insert(args.end(), {"-tenant-id", "tn_lost"});
  auto run = c.line != nullptr ? StartHeldAtProgressLine(args, relay, c.line)
                               : StartHeldAtStoreLog(args, relay, c.collection, c.op);
  ASSERT_TRUE(run);
  const auto lost = Clock::now();
  relay.Close();
  Outcome o = run->Wait(milliseconds(120000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(LastLine(o.err), StartsWith(c.fails)) << o.Describe();
  EXPECT_THAT(LastLine(o.err), Not(HasSubstr("deadline"))) << o.Describe();
  EXPECT_THAT(o.err, Not(HasSubstr("not found yet"))) << "no answer is no miss: " << o.Describe();
  // 15 s at the most, and far below the run's hour on a loaded machine too.
  EXPECT_LT(o.ended - lost, milliseconds(60000)) << o.Describe();
  EXPECT_THAT(ExportLines(o.out), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Store, LostStoreTest,
    ::testing::Values(
        // The look-up and the seed lock go out together; the look-up's end is told.
        LostCase{"lookup", false, "registration confirmed", nullptr, nullptr, "[brimwell] resolve tenant: "},
        LostCase{"seed_lock", true, "registration confirmed", nullptr, nullptr, "[brimwell] seed lock: "},
        LostCase{"seed", true, nullptr, "brimwell_locks", "InsertOne - ok", "[brimwell] seed roles: "},
        LostCase{"grant", true, nullptr, "roles", "InsertMany - ok", "[brimwell] assign tenant_admin: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct KillCase {
  const char* name;
  // The store dies once the run has logged this operation on this
  // collection, before it sends anything more.
  const char* collection;
  const char* op;
  bool seeded_before;  // a clean run has seeded the tenant already
};

std::ostream& operator<<(std::ostream& os, const KillCase& c) { return os << c.name; }

class KilledStoreTest : public ::testing::TestWithParam<KillCase> {};

// The store is killed in the middle of the seed; the run fails in the seed
// step. A later run on the restarted store leaves exactly what one clean run
// leaves: the catalog with its parent links, the five roles and all their
// links, whatever the broken run had cleared or not yet written.
TEST_P(KilledStoreTest, RunOnRestartedStoreRepairsWhatTheBrokenRunLeft) {
  const KillCase& c = GetParam();
  const std::string tenant = "tn_killed";
  StoreServer server;
  ASSERT_TRUE(server.Start()) << server.Log();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  const std::string database = "fault_killed";
  ASSERT_EQ(CreateServiceCollections(server.uri(), database), "");
  auto runArgs = [&](const std::string& email, const std::string& host, int port, const std::string& dbName) {
    std::vector<std::string> args = PeerArgs(peers, email);
    auto store = StoreArgs(host, port, dbName);
    args.insert(args.end(), store.begin(), store.end());
    args.insert(args.end(), {"-tenant-id", tenant});
    return args;
  };
  int grants = 1;  // the repairing run's
  if (c.seeded_before) {
    Outcome seed = cli_test::RunBrimwell(runArgs("k6-seed@example.test", "127.0.0.1", server.port(), database));
    ASSERT_EQ(seed.exit_code(), 0) << seed.Describe();
    ++grants;
  }

  // The broken run reaches the store through a relay that holds what it
  // sends after the line; the store dies meanwhile, and the relay then
  // drops its connections as the dead store's would be.
  testsupport::Relay relay("127.0.0.1", server.port());
  auto broken = StartHeldAtStoreLog(runArgs("k6-broken@example.test", "127.0.0.1", relay.Port(), database), relay,
                                    c.collection, c.op);
  ASSERT_TRUE(broken);
  server.Kill();
  relay.Close();
  // What the run sends next meets a dropped connection or a closed port:
  // it fails at once, or once the store has not answered for 10 s.
  Outcome first = broken->Wait(milliseconds(75000));
  ASSERT_FALSE(first.timed_out) << first.Describe();
  EXPECT_EQ(first.exit_code(), 1) << first.Describe();
  // The seed step fails; its reads go out together, and whichever met the
  // dead store first gives the message.
  EXPECT_THAT(LastLine(first.err), StartsWith("[brimwell] seed roles: ")) << first.Describe();
  EXPECT_THAT(ExportLines(first.out), IsEmpty());

  ASSERT_TRUE(server.Start()) << server.Log();
  Outcome second = cli_test::RunBrimwell(runArgs("k6-repair@example.test", "127.0.0.1", server.port(), database));
  ASSERT_EQ(second.exit_code(), 0) << second.Describe();
  SeededState repaired = ReadSeededState(server.uri(), database);
  ASSERT_EQ(repaired.error, "");

  testsupport::TestDatabase clean;
  ASSERT_TRUE(clean.ok());
  StoreAddress shared = SharedStore();
  Outcome reference = cli_test::RunBrimwell(runArgs("k6-clean@example.test", shared.host, shared.port, clean.Name()));
  ASSERT_EQ(reference.exit_code(), 0) << reference.Describe();
  SeededState expected = ReadSeededState(testsupport::ServerURI(), clean.Name());
  ASSERT_EQ(expected.error, "");
  ASSERT_EQ(expected.permissions.size(), kCatalogSize);
  ASSERT_EQ(expected.roles.size(), kSystemRoles);
  ASSERT_EQ(expected.links.size(), kLinksPerTenant);

  EXPECT_EQ(repaired.permissions, expected.permissions);
  EXPECT_EQ(repaired.roles, expected.roles);
  EXPECT_EQ(repaired.links, expected.links);
  EXPECT_THAT(repaired.grants, SizeIs(grants));
  EXPECT_THAT(repaired.grants, Each(HasSubstr(" -> tenant_admin source=manual")));
}

INSTANTIATE_TEST_SUITE_P(
    Seed, KilledStoreTest,
    ::testing::Values(
        // The catalog is written; the roles' links and the roles are next.
        KillCase{"after_writing_the_catalog", "permissions", "BulkUpdate - ok", false},
        // The new roles' links are written; the roles themselves are next.
        KillCase{"after_writing_the_links_of_new_roles", "role_permissions", "InsertMany - ok", false},
        // A seeded tenant's state is read, with the seed lock held.
        KillCase{"after_reading_a_seeded_tenant", "role_permissions", "Find - ok", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::fault_test
