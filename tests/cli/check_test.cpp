// -check against the peers and the real test server: on a healthy stack it
// passes and changes nothing anywhere (no registration, no document, no mail
// gone); each peer that is missing fails it with the run's status, naming the
// peer. Under GitHub Actions a run appends its summary and a failed one
// writes its annotation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/report_schema.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The collections a full run writes, and the tenants the peers keep.
const std::vector<std::string> kCollections = {"tenants", "permissions", "roles", "role_permissions", "user_roles",
                                               "brimwell_locks"};

// The peers with their tenant in a database of the test's own, and the
// arguments of a full run against both.
struct Stack {
  Stack() : peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()}) {}
  bool ok() const { return db.ok() && peers.ok(); }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = PeerArgs(peers);
    const testsupport::StoreAddress store = testsupport::SharedStore();
    for (const std::string& a : {std::string("-mongo-host"), store.host, std::string("-mongo-port"),
                                 std::to_string(store.port), std::string("-mongo-db"), db.Name()}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // What a check must leave as it was: the service's registrations and
  // mail, and the documents of every collection.
  json State() {
    json state = peers.Stats();
    json kept = {{"registered", state["registered"]}, {"confirmed", state["confirmed"]}, {"mails", state["mails"]},
                 {"deleted", state["deleted"]}};
    for (const std::string& c : kCollections) kept[c] = db.Count(c);
    return kept;
  }

  testsupport::TestDatabase db;
  PeersProcess peers;
  ScratchDir scratch;
};

std::vector<std::string> ProgressLines(const std::string& err) {
  std::vector<std::string> progress;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("[brimwell] ", 0) == 0) progress.push_back(line);
  }
  return progress;
}

// A stack where a full run has made its account and left its mail: a check
// then registers nothing, writes nothing and deletes nothing, even when the
// run would delete its code's mail (-mailbox-delete).
TEST(CheckTest, OnAHealthyStackEveryPeerPassesAndNothingChanges) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  Outcome first = RunBrimwell(stack.Args(), {}, milliseconds(90000));
  ASSERT_EQ(first.exit_code(), 0) << first.Describe();
  const json before = stack.State();
  ASSERT_EQ(before["registered"], 1) << before.dump();
  ASSERT_EQ(before["mails"], 1) << before.dump();

  const std::string report = stack.scratch / "check.json";
  const std::string result = stack.scratch / "admin.env";
  const std::string accounts = stack.scratch / "pool.jsonl";
  Outcome o = RunBrimwell(stack.Args({"-check", "-mailbox-delete", "-report", report, "-output", "dotenv",
                                      "-output-file", result, "-accounts", accounts}),
                          {}, milliseconds(90000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(stack.State(), before);
  EXPECT_THAT(stack.scratch.Names(), ElementsAre("check.json")) << "no result, no accounts file";

  const std::string store = "mongodb://" + testsupport::SharedStore().host + ":" +
                            std::to_string(testsupport::SharedStore().port);
  EXPECT_THAT(ProgressLines(o.err),
              ElementsAre("[brimwell] check: options ok: -output dotenv to " + result + ", -report " + report,
                          "[brimwell] check: accounts file ok: " + accounts + " does not exist yet: the run creates it",
                          MatchesRegex(R"(\[brimwell\] check: store at mongodb://.* ok: database )" + stack.db.Name() +
                                       R"(, no login sent, tenant "k6-tenant" is tn_[0-9a-f]{12}; .*)"),
                          "[brimwell] check: mailbox MailHog at " + stack.peers.mail_url() +
                              " ok: no login sent, searched for the run's addresses",
                          "[brimwell] check: service at " + stack.peers.api_url() +
                              " ok: a confirm for tenant \"k6-tenant\" of no registration was refused as \"otp "
                              "challenge not found\""))
      << o.Describe();

  EXPECT_EQ(ReportSchemaProblems(report), "") << ReadFile(report);
  const json doc = json::parse(ReadFile(report), nullptr, false);
  EXPECT_EQ(doc["run"]["check"], true);
  EXPECT_EQ(doc["run"]["exit_status"], 0);
  EXPECT_EQ(doc["run"]["message"], "check: every check passed; nothing was registered, written or deleted");
  ASSERT_EQ(doc["checks"].size(), 5u) << doc.dump();
  EXPECT_EQ(doc["checks"][3]["peer"], "mailbox");
  EXPECT_EQ(doc["accounts"], json::array());
}

// Each peer missing in turn: the check ends as a run would, naming it, and
// before it any peer checked earlier has passed.
TEST(CheckTest, EachMissingPeerFailsTheCheckAsARunWouldNamingIt) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of the last line
    size_t passed;        // check lines before it
  } cases[] = {
      {"the store", {"-mongo-port", std::to_string(testsupport::UnusedLoopbackPort())}, 2, "mongo: ", 1},
      {"an unknown tenant", {"-tenant", "no-such-tenant"}, 1, "[brimwell] resolve tenant: ", 1},
      {"the mailbox", {"-mailhog", ClosedURL(), "-otp-timeout", "1"}, 1, "[brimwell] mailbox: ", 2},
      {"the service", {"-base", ClosedURL()}, 1, "[brimwell] service: ", 3},
      {"a tenant the service does not know",
       {"-tenant", "other-tenant", "-tenant-id", "tn_given"},
       1,
       "[brimwell] service: the service answered a confirm of no registration with non-success code=",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = stack.Args({"-check"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunBrimwell(args, {}, milliseconds(90000));
    EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
    const std::vector<std::string> err = Lines(o.err);
    ASSERT_FALSE(err.empty());
    EXPECT_THAT(err.back(), StartsWith(c.message)) << o.Describe();
    size_t passed = 0;
    for (const std::string& line : ProgressLines(o.err)) passed += line.rfind("[brimwell] check: ", 0) == 0;
    EXPECT_EQ(passed, c.passed) << o.Describe();
  }
  EXPECT_EQ(stack.peers.Stats()["registered"], 0);
}

// Secrets planted where a summary could show them: the password, the
// invite code and the mailbox password, also in what a peer answers.
TEST(CheckTest, UnderGitHubActionsTheSummaryHoldsTheRunAndNoSecret) {
  Stack stack;
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const std::string summary = stack.scratch / "summary.md";
  const std::vector<std::string> github = {"GITHUB_ACTIONS=true", "GITHUB_STEP_SUMMARY=" + summary};
  const std::vector<std::string> secrets = {"-password", "Sekr3t-Pw", "-invite", "R4VASTON", "-mailbox-user", "k6",
                                            "-mailbox-password", "Mail-Pw-9"};
  std::vector<std::string> args = stack.Args(secrets);
  args.insert(args.end(), {"-output-file", stack.scratch / "admin.env"});
  Outcome o = RunBrimwell(args, github, milliseconds(90000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string md = ReadFile(summary);
  EXPECT_THAT(md, StartsWith("### brimwell: succeeded\n"));
  EXPECT_THAT(md, HasSubstr("| k6-admin@example.test | k610000000 | confirmed |"));
  EXPECT_THAT(md, MatchesRegex("(.|\n)*Store: [0-9]+ operations in [0-9]+ round trips, tenant_id tn_[0-9a-f]{12}, "
                               "seed report catalog=26 roles=5 role_perms=42, tenant_admin role_id [0-9a-f]{24} "
                               "granted\\.(.|\n)*"));
  EXPECT_THAT(o.out, Not(HasSubstr("::error")));

  // A failed run after it: appended, with the annotation on standard output.
  // The invite code is the service's, so the failure comes from the
  // mailbox, whose answer quotes what it was sent.
  args = stack.Args(secrets);
  args.insert(args.end(), {"-mailhog", ClosedURL() + "/Sekr3t-Pw", "-otp-timeout", "0"});
  Outcome failed = RunBrimwell(args, github, milliseconds(90000));
  EXPECT_EQ(failed.exit_code(), 1) << failed.Describe();
  const std::string both = ReadFile(summary);
  EXPECT_THAT(both, StartsWith(md));
  EXPECT_THAT(both.substr(md.size()), StartsWith("### brimwell: failed (status 1)\n\n> mailbox: "));
  std::vector<std::string> out = Lines(failed.out);
  ASSERT_FALSE(out.empty()) << failed.Describe();
  EXPECT_THAT(out.back(), StartsWith("::error title=brimwell::mailbox: "));
  for (const std::string& text : {both, failed.out, failed.err}) {
    for (const char* secret : {"Sekr3t-Pw", "R4VASTON", "Mail-Pw-9"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// The annotation is one line whatever the message holds: here a result
// path with "%", "::" and a line break in a folder that does not exist.
TEST(CheckTest, AFailedRunsAnnotationIsEscapedToOneLine) {
  ScratchDir scratch;
  const std::string folder = scratch / "100%\n::error::forged";
  Outcome o = RunBrimwell({"-dry-run", "-output-file", folder + "/admin.env"}, {"GITHUB_ACTIONS=true"});
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  std::vector<std::string> annotations;
  for (const std::string& line : Lines(o.out)) {
    if (line.rfind("::", 0) == 0) annotations.push_back(line);
  }
  const std::string escaped = scratch / "100%25%0A::error::forged";
  EXPECT_THAT(annotations, ElementsAre("::error title=brimwell::output file: cannot create a file in " + escaped +
                                       ": No such file or directory"))
      << o.Describe();

  // An option error ends the run before its report: annotated all the same.
  o = RunBrimwell({"-count", "0"}, {"GITHUB_ACTIONS=true"});
  EXPECT_EQ(o.exit_code(), 2) << o.Describe();
  EXPECT_EQ(o.out,
            "::error title=brimwell::invalid value 0 for option -count: 1 to 10000 (100000 with -accounts store:NAME)\n");
}

}  // namespace
}  // namespace brimwell::cli_test
