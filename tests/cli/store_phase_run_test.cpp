// What a full run leaves in the store, and the store phase's two ways round
// the tenant lookup: a given tenant id, and a slug no tenant has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A missing key reads as empty text or false.
std::string Text(const mongo::Document& doc, const char* key) { return testsupport::TextOf(doc, key).value_or(""); }
bool Flag(const mongo::Document& doc, const char* key) { return testsupport::BoolOf(doc, key).value_or(false); }
using testsupport::IDOf;

// -mongo-host/-mongo-port/-mongo-db for the test database.
std::vector<std::string> StoreArgs(const testsupport::TestDatabase& db) {
  std::string host = db.Conf().Host;
  std::string port = std::to_string(db.Conf().Port);
  if (auto colon = host.rfind(':'); db.Conf().Port <= 0 && colon != std::string::npos) {
    // The port must be copied out before the next line cuts the host at the colon.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return {"-mongo-host", host, "-mongo-port", port, "-mongo-db", db.Name()};
}

// Builds the whole option list of a run against `db`: the peers' options first, then the store's,
// then the options of the single test.
std::vector<std::string> Args(const PeersProcess& peers, const testsupport::TestDatabase& db,
                              std::vector<std::string> extra = {}) {
  std::vector<std::string> args = PeerArgs(peers);
  for (const auto& a : StoreArgs(db)) args.push_back(a);
  for (const auto& a : extra) args.push_back(a);
  return args;
}

// The permission names each role of `tenantID` holds, by role key.
std::map<std::string, std::set<std::string>> GrantsByRole(const testsupport::TestDatabase& db,
                                                          const std::string& tenantID) {
  // Joins three collections in memory, first mapping ids to names and keys and then walking the
  // links. Permissions are read without a tenant filter, while roles and links are limited to
  // `tenantID`. The id is pasted into the JSON filter as it is, so it must hold no quote or
  // backslash.
  std::map<std::string, std::string> permName, roleKey;
  for (const auto& p : db.Documents("permissions")) permName[IDOf(p)] = Text(p, "name");
  for (const auto& r : db.Documents("roles", R"({"tenant_id": ")" + tenantID + "\"}")) roleKey[IDOf(r)] = Text(r, "key");
  std::map<std::string, std::set<std::string>> grants;
  for (const auto& link : db.Documents("role_permissions", R"({"tenant_id": ")" + tenantID + "\"}")) {
    // An id that neither map knows reads as empty text, so a dangling link appears as an empty
    // role key or permission name, and the latter breaks an exact comparison of the set. Two links
    // for the same pair collapse into one entry here, so duplicates show only in a count of the
    // link documents.
    grants[roleKey[Text(link, "role_id")]].insert(permName[Text(link, "permission_id")]);
  }
  return grants;
}

TEST(StorePhaseRunTest, FirstRunLeavesTheLinkedCatalogTheRolesTheirLinksAndOneGrant) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  // The peers get the store's address as well, unlike in the tests below that start them with an
  // empty list, so the tenant the run looks up can come to be in this database.
  PeersProcess peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  Outcome o = RunBrimwell(Args(peers, db), {}, milliseconds(60000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string uid = "k610000000";
  std::vector<std::string> out = Lines(o.out);
  ASSERT_GE(out.size(), 4u);
  // The tenant id is known only from the run's last line of output. Cutting off the prefix is
  // enough for a value printed without shell quotes; one with a space would come quoted, as in the
  // next test.
  const std::string tenantID = out.back().substr(std::string("export ADMIN_TENANT_ID=").size());

  // 26 permissions, every one with a parent linked by the parent's id text.
  auto perms = db.Documents("permissions");
  ASSERT_EQ(perms.size(), 26u);
  // All ids are collected before any parent is compared, because a child may be read before its
  // parent.
  std::map<std::string, std::string> idByName;
  for (const auto& p : perms) idByName[Text(p, "name")] = IDOf(p);
  const std::map<std::string, std::string> parentOf = {
      {"member.basic.info", "member.info.management"}, {"member.info.select.plain_code", "member.info.select"},
      {"permission.role.read", "permission.role.management"}, {"tenant.write", "tenant.management"},
      {"scim.groups.write", "scim.management"}, {"system.health.read", "system.management"}};
  int linked = 0;
  for (const auto& p : perms) {
    if (!Text(p, "parent").empty()) ++linked;
    auto want = parentOf.find(Text(p, "name"));
    if (want != parentOf.end()) {
      EXPECT_EQ(Text(p, "parent"), idByName[want->second]) << want->first;
    }
    EXPECT_EQ(Text(p, "status"), "open");
  }
  // 21 linked permissions out of 26 leave five without a parent. The count covers the links that
  // the six sampled pairs above do not name.
  EXPECT_EQ(linked, 21);

  // Five open system roles whose links expand the role table over the tree.
  auto roles = db.Documents("roles", R"({"tenant_id": ")" + tenantID + "\"}");
  ASSERT_EQ(roles.size(), 5u);
  for (const auto& r : roles) {
    EXPECT_TRUE(Flag(r, "is_system")) << Text(r, "key");
    EXPECT_EQ(Text(r, "status"), "open");
  }
  auto grants = GrantsByRole(db, tenantID);
  EXPECT_EQ(grants["tenant_owner"].size(), 17u);
  // These are exact sets, so an extra permission fails as a missing one does. Holding a parent
  // does not bring in its children: member_manager has member.info.management but not
  // member.basic.info, which sits below it.
  EXPECT_EQ(grants["tenant_admin"], (std::set<std::string>{
                                        "member.admin.list", "member.admin.read", "member.admin.status",
                                        "member.admin.update", "member.info.management", "permission.assign.write",
                                        "permission.mapping.write", "permission.policy.reload",
                                        "permission.role.management", "permission.role.read", "permission.role.write"}));
  EXPECT_EQ(grants["member_manager"], (std::set<std::string>{"member.admin.list", "member.admin.read",
                                                             "member.admin.status", "member.admin.update",
                                                             "member.info.management"}));
  EXPECT_EQ(grants["member"], (std::set<std::string>{"member.basic.info", "member.info.management",
                                                     "member.info.select", "member.info.update"}));
  EXPECT_EQ(grants["viewer"], (std::set<std::string>{"member.basic.info", "member.info.management",
                                                     "member.info.select", "permission.role.management",
                                                     "permission.role.read"}));
  // 42 is the sum of the sets above: 17 + 11 + 5 + 4 + 5. As the sets hide duplicates, this count
  // of documents is what shows that no link was written twice.
  EXPECT_EQ(db.Count("role_permissions", R"({"tenant_id": ")" + tenantID + "\"}"), 42);

  // One manual grant of tenant_admin to the new user, naming the role by its id text.
  auto grantsOfUser = db.Documents("user_roles", R"({"uid": ")" + uid + "\"}");
  ASSERT_EQ(grantsOfUser.size(), 1u);
  EXPECT_EQ(Text(grantsOfUser[0], "source"), "manual");
  EXPECT_EQ(Text(grantsOfUser[0], "tenant_id"), tenantID);
  // The filter names no tenant; the size check makes sure that the one role found is the one the
  // grant has to point at.
  auto admin = db.Documents("roles", R"({"key": "tenant_admin"})");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(Text(grantsOfUser[0], "role_id"), IDOf(admin[0]));
  EXPECT_THAT(o.err, HasSubstr("[brimwell] tenant_admin role_id=" + IDOf(admin[0]) + " assigned\n"));
}

TEST(StorePhaseRunTest, GivenTenantIDSkipsTheLookup) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers(std::vector<std::string>{});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  // The space in the id is deliberate: the log shows the value raw, while the export line has to
  // quote it for the shell.
  Outcome o = RunBrimwell(Args(peers, db), {"ADMIN_TENANT_ID=tn given"}, milliseconds(60000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] tenant_id=tn given\n"));
  // The run's output names the tenants collection in neither of these two forms, which shows that
  // the lookup was skipped and not merely answered quickly.
  EXPECT_THAT(o.out, Not(HasSubstr("coll=tenants")));
  EXPECT_THAT(o.out, Not(HasSubstr("mongo(tenants)")));
  EXPECT_EQ(Lines(o.out).back(), "export ADMIN_TENANT_ID='tn given'");
  EXPECT_EQ(db.Count("roles", R"({"tenant_id": "tn given"})"), 5);
}

TEST(StorePhaseRunTest, AReaderThatLeavesEarlyCannotCutTheStorePhaseShort) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers(std::vector<std::string>{});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  // `brimwell ... | head -n 1`: the pipe closes after the first log line,
  // long before the store phase ends. The status is brimwell's own.
  std::vector<std::string> argv{"/bin/bash", "-c", R"("$@" | head -n 1; exit "${PIPESTATUS[0]}")", "bash",
                                BuildBinary("brimwell")};
  // In the script "bash" becomes $0, so "$@" starts at the brimwell binary and these options
  // follow it.
  for (const auto& a : Args(peers, db, {"-tenant-id", "tn-pipe"})) argv.push_back(a);
  auto run = Process::Start(argv, BaseEnvironment());
  ASSERT_TRUE(run);
  Outcome o = run->Wait(milliseconds(60000));
  // PIPESTATUS[0] hands on brimwell's status instead of that of `head`. A run ended by SIGPIPE
  // would show up here as 141, which is 128 + 13.
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  // A single line shows that the reader really left early. Standard error is not part of the pipe,
  // so the later messages can still be checked there.
  EXPECT_EQ(Lines(o.out).size(), 1u) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] tenant_admin role_id="));
  EXPECT_EQ(db.Count("roles", R"({"tenant_id": "tn-pipe"})"), 5);
  EXPECT_EQ(db.Count("role_permissions", R"({"tenant_id": "tn-pipe"})"), 42);
  EXPECT_EQ(db.Count("user_roles", R"({"uid": "k610000000", "tenant_id": "tn-pipe"})"), 1);
}

// A tenant that the lookup cannot use ends the run before anything is
// written, with a message that says why: no tenant with the slug within the
// lookup's 5 s, a tenant without an id, or the run's deadline first.
TEST(StorePhaseRunTest, ATenantTheLookupCannotUseEndsTheRunAndWritesNothing) {
  const struct {
    const char* name;
    const char* tenant;  // a tenant document with the slug, or null
    std::vector<std::string> args;
    std::string message;  // after "[brimwell] resolve tenant: "; {db} is the database
    // The least time the run has to take, which shows that it kept looking until its limit instead
    // of giving up at the first miss. The last case ends at 2 s because its deadline comes before
    // the lookup's 5 s.
    std::chrono::milliseconds minTook;
  } cases[] = {
      {"no such slug", nullptr, {},
       "tenant \"k6-tenant\" not found in database \"{db}\" within 5s (wrong -mongo-db? -tenant-id skips the "
       "lookup): member: tenant not found",
       std::chrono::milliseconds(5000)},
      {"no tenant id", R"({"slug": "k6-tenant", "tenant_id": "", "create_at": 1, "update_at": 1})", {},
       "tenant \"k6-tenant\" in database \"{db}\" has an empty tenant_id (-tenant-id gives the id and skips the "
       "lookup)",
       std::chrono::milliseconds(5000)},
      {"the run's deadline first", nullptr, {"-timeout", "2s"},
       "the run's deadline (-timeout) ended the lookup of tenant \"k6-tenant\" in database \"{db}\": member: "
       "tenant not found",
       std::chrono::milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase db;
    ASSERT_TRUE(db.ok());
    // The tenant has to be in place before the run starts, so that each look finds it with its
    // empty id.
    if (c.tenant != nullptr) db.Insert("tenants", c.tenant);
    PeersProcess peers(std::vector<std::string>{});  // puts no tenant into the store
    ASSERT_TRUE(peers.ok()) << peers.Log();
    auto started = std::chrono::steady_clock::now();
    Outcome o = RunBrimwell(Args(peers, db, c.args), {}, milliseconds(60000));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(o.exit_code(), 1) << o.Describe();
    std::string message = "[brimwell] resolve tenant: " + std::string(c.message);
    // The database name differs from case to case, so it is filled in here. Each message in the
    // table must contain {db}: without it `find` gives npos and `replace` throws.
    message.replace(message.find("{db}"), 4, db.Name());
    EXPECT_EQ(LastMessage(o.err), message);
    EXPECT_GE(took, c.minTook);
    EXPECT_LT(took, std::chrono::milliseconds(20000)) << "the lookup's 5 s limit, not the run's deadline";
    EXPECT_THAT(o.err, HasSubstr("[brimwell] waiting for tenant \"k6-tenant\" in database \"" + db.Name() + "\": " +
                                 (c.tenant != nullptr ? "its tenant_id is empty" : "not found yet") + "\n"));
    if (c.tenant == nullptr && c.args.empty()) {
      // Every lookup is one logged miss: about 25 of them, 200 ms apart.
      size_t misses = 0;
      for (size_t at = o.err.find("mongo(tenants) - FindOne - fail"); at != std::string::npos;
           at = o.err.find("mongo(tenants) - FindOne - fail", at + 1)) {
        ++misses;
      }
      // 5 s at 200 ms apart makes 25 gaps, so at most 26 looks when there is one at both ends.
      // Slow lookups lower the number, and down to 20 is accepted.
      EXPECT_GE(misses, 20u);
      EXPECT_LE(misses, 26u);
    }
    // A failed run prints no export line, so a shell that evaluates its output sets nothing.
    EXPECT_THAT(Lines(o.out), Not(testing::Contains(testing::StartsWith("export "))));
    // The lock collection is checked along with the data, so a failed lookup leaves no lock behind
    // either.
    for (const char* collection : {"permissions", "roles", "role_permissions", "user_roles", "brimwell_locks"}) {
      EXPECT_EQ(db.Count(collection), 0) << collection;
    }
  }
}

TEST(StorePhaseRunTest, NoRunLeavesADriverSegmentInSharedMemory) {
  // Runs that end by exit status 2 (no store), 0 (dry run) and by a signal.
  PeersProcess peers(std::vector<std::string>{});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ListeningPort mute;  // accepts and never answers: the run is still opening its first handle
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // 0 lets the run end by itself; another value is sent to it once it has begun to connect.
    int signal;
  } cases[] = {
      {"store unreachable", {"-tenant-id", "t", "-mongo-port", "1"}, 0},
      {"dry run", {"-dry-run"}, 0},
      {"signalled", {"-tenant-id", "t", "-mongo-port", std::to_string(mute.port())}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = StartBrimwell(args);
    ASSERT_TRUE(run);
    // The name carries the pid of this run, so segments of other processes do not disturb the
    // check.
    const std::string segment = "/dev/shm/mongoc-" + std::to_string(run->pid());
    if (c.signal != 0) {
      // Without this wait the signal could arrive before the run reaches the driver, and the
      // missing segment would prove nothing. SIGKILL cannot be caught, so the run has no chance to
      // tidy up at its end.
      ASSERT_TRUE(run->WaitForText(Process::kOut, "[DocumentDB] connecting", milliseconds(10000)));
      run->Signal(c.signal);
    }
    // The run must be over before the segment is looked for. Its status is not compared, since
    // this test is only about what stays in shared memory.
    run->Wait(milliseconds(20000));
    EXPECT_NE(access(segment.c_str(), F_OK), 0) << segment << " is left behind";
  }
}

}  // namespace
}  // namespace brimwell::cli_test
