// A full run against the peers and the real test server: the tenant the peers
// put into the store is resolved, seeded and granted, and a second run over
// the seeded data succeeds the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Runs the brimwell command twice against one peers process and one MongoDB database, and checks
// its exit status, progress lines and exports each time. The server's URI comes from the
// environment: ParseServer takes out the host and port for the command's flags, while the peers
// and the cleanup use the whole URI. The tenant id and role line of the first run are kept and
// compared with those of the second. The database guard is declared before the peers, so it is
// destroyed after them.
struct HostPort {
  std::string host, port;
};

// host and port of a "mongodb://[user@]host:port[/...]" connection string.
bool ParseServer(const std::string& uri, HostPort* out) {
  std::smatch m;
  if (!std::regex_match(uri, m, std::regex(R"(mongodb://(?:[^@/]*@)?([^:/,?]+):(\d+)(?:[/?].*)?)"))) return false;
  *out = {m[1], m[2]};
  return true;
}

// Drops the test's database when the test ends.
class DroppedDatabase {
 public:
  DroppedDatabase(std::string uri, std::string name) : uri_(std::move(uri)), name_(std::move(name)) {}
  ~DroppedDatabase() {
    mongoc_init();
    if (mongoc_client_t* client = mongoc_client_new(uri_.c_str())) {
      mongoc_database_t* db = mongoc_client_get_database(client, name_.c_str());
      // No error is collected, so a failed drop leaves the database behind without failing the
      // test.
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
      mongoc_client_destroy(client);
    }
    // The driver cannot be started again after this call, so nothing later in the process may use
    // it.
    mongoc_cleanup();
  }
  const std::string& name() const { return name_; }

 private:
  std::string uri_, name_;
};

TEST(FullRunTest, SeedsTheTenantOfThePeersAndRunsAgain) {
  const char* uri = std::getenv("BRIMWELL_TEST_MONGO_URI");
  ASSERT_TRUE(uri && *uri) << "BRIMWELL_TEST_MONGO_URI names the test server";
  HostPort server;
  ASSERT_TRUE(ParseServer(uri, &server)) << uri;
  DroppedDatabase database(uri, "cli_full_run_" + std::to_string(getpid()));
  const std::string& db = database.name();

  PeersProcess peers({"--mongo-uri", uri, "--mongo-db", db});
  ASSERT_TRUE(peers.ok()) << peers.Log();

  std::string tenant_id, role_line;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    const std::string email = "k6-admin-" + std::to_string(run) + "@example.test";
    std::vector<std::string> args = PeerArgs(peers, email);
    args.insert(args.end(), {"-mongo-host", server.host, "-mongo-port", server.port, "-mongo-db", db});
    Outcome o = RunBrimwell(args, {}, milliseconds(90000));
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();

    const std::string uid = "k6" + std::to_string(10000000 + run);
    std::vector<std::string> err = Lines(o.err);
    // Error-level store lines (a role looked up before it exists) may come between.
    std::vector<std::string> progress;
    for (const auto& l : err) {
      if (l.rfind("[brimwell] ", 0) == 0) progress.push_back(l);
    }
    EXPECT_THAT(progress, ElementsAre("[brimwell] registering admin " + email + " @ " + peers.api_url(),
                                      MatchesRegex(R"(\[brimwell\] challenge_id=ch_[0-9a-f]{24} uid=)" + uid),
                                      "[brimwell] registration confirmed; admin uid=" + uid,
                                      MatchesRegex(R"(\[brimwell\] tenant_id=tn_[0-9a-f]{12})"),
                                      // The second run finds the five roles and creates none.
                                      run == 0 ? "[brimwell] seed report: catalog=26 roles=5 role_perms=42"
                                               : "[brimwell] seed report: catalog=26 roles=0 role_perms=42",
                                      MatchesRegex(R"(\[brimwell\] tenant_admin role_id=[0-9a-f]{24} assigned)")))
        << o.Describe();
    ASSERT_EQ(progress.size(), 6u);
    std::string this_tenant = progress.at(3).substr(std::string("[brimwell] tenant_id=").size());
    if (run == 0) {
      tenant_id = this_tenant;
      role_line = progress.at(5);
    }
    EXPECT_EQ(this_tenant, tenant_id);
    EXPECT_EQ(progress.at(5), role_line) << "the second run grants the same tenant_admin role";

    std::vector<std::string> out = Lines(o.out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(out.end() - 4, out.end()),
                ElementsAre("export ADMIN_EMAIL=" + email, "export ADMIN_PASSWORD=Pw-12345",
                            "export ADMIN_UID=" + uid, "export ADMIN_TENANT_ID=" + tenant_id));
    for (auto it = out.begin(); it != out.end() - 4; ++it) {
      EXPECT_EQ(it->rfind("{\"@timestamp\":", 0), 0u) << "standard output before the exports: " << *it;
    }
  }
}

}  // namespace
}  // namespace brimwell::cli_test
