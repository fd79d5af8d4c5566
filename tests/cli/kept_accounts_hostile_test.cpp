// Runs with an accounts file against what breaks a careless one: a run
// killed at each step of a registration with the answer held or lost in a
// gate before the service, an address the service holds already, a full
// disk, clocks that disagree, forged files, one file under two names, a
// file without its tenant id, and a service that gives every account one uid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/kept_stack.hpp"
#include "tests/support/repository.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kept;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRegisterRequest = "POST /api/v1/auth/register HTTP";
constexpr const char* kConfirmRequest = "POST /api/v1/auth/register/confirm HTTP";

// Requests the service answered that it holds the address already.
int64_t Refused(PeersProcess& peers) {
  const json s = peers.Stats();
  return s["register"].get<int64_t>() - s["registered"].get<int64_t>();
}

bool Has(const std::vector<json>& lines, const std::string& kind, const std::string& address) {
  for (const json& l : lines) {
    if (l.is_object() && l.value(kind, "") == address) return true;
  }
  return false;
}

// A run killed at one step of its one account, the step's request held
// before the service or its answer lost after it: the same command then
// makes the account, never sends an address twice and hands over only an
// account the service confirmed.
TEST(KeptAccountsHostileTest, AKillAtAnyStepOfARegistrationLosesNothingAndSendsNoAddressTwice) {
  const struct {
    const char* name;
    const char* request;
    bool answerLost;      // the service handled the request; else it never got it
    const char* account;  // the one the next run hands over
    const char* said;
  } cases[] = {
      {"register held", kRegisterRequest, false, "k6+2@example.test", "left out, never registered again"},
      {"register answered, the answer lost", kRegisterRequest, true, "k6+2@example.test",
       "left out, never registered again (the service may hold them): k6+1@example.test"},
      {"confirm held", kConfirmRequest, false, "k6+1@example.test", "recovered 1 of 1 accounts"},
      {"confirm answered, the answer lost", kConfirmRequest, true, "k6+1@example.test",
       "k6+1@example.test: confirmed by the earlier run, which was stopped before it heard so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack;
    ASSERT_TRUE(stack.db.ok());
    ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
    testsupport::Relay& gate = stack.Gate();
    if (c.answerLost) {
      gate.HoldAnswerWhenSent(c.request);
    } else {
      gate.HoldWhenSent(c.request);
    }
    auto run = StartBrimwell(stack.Args({"-count", "1"}));
    ASSERT_TRUE(run);
    for (auto limit = Clock::now() + 60s; Clock::now() < limit && !gate.Holding();) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(gate.Holding()) << run->err();
    run->Signal(SIGKILL);
    ASSERT_TRUE(run->Wait(30000ms).signaled());
    stack.gate->ForgetMarkers();  // the next run goes through it as the file's -base says
    const int64_t refusedBefore = Refused(stack.peers);

    Outcome o = stack.Run({"-count", "1"});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, HasSubstr(c.said)) << o.err;
    const auto accounts = stack.Result();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts.begin()->first, c.account);
    const json confirmed = stack.peers.Control("/_confirmed");
    ASSERT_TRUE(confirmed.is_array());
    EXPECT_EQ(confirmed.get<std::set<std::string>>().count(accounts.begin()->second), 1u);
    EXPECT_EQ(Refused(stack.peers), refusedBefore) << "no address was sent a second time\n" << o.err;
    EXPECT_EQ(stack.Grants(), OnceEach(accounts));
  }
}

// Addresses registered at the service outside the file: each is kept as
// taken and the next number stands in, in the same run, which ends with
// the whole set; the next run sends none of them again.
TEST(KeptAccountsHostileTest, AnAddressTheServiceHoldsIsTakenAndTheNextNumberStandsIn) {
  for (const int count : {1, 3}) {
    SCOPED_TRACE(count);
    Stack stack;
    ASSERT_TRUE(stack.db.ok());
    ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
    for (int n : {1, 2}) {
      std::vector<std::string> outside = stack.Args({});
      outside.resize(outside.size() - 6);  // without -accounts, -output and -output-file
      outside.insert(outside.end(), {"-email", Address(n), "-dry-run"});
      ASSERT_EQ(RunBrimwell(outside).exit_code(), 0);
    }
    Outcome o = stack.Run({"-count", std::to_string(count)});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, HasSubstr("[brimwell] k6+1@example.test: taken, left out: "));
    const auto accounts = stack.Result();
    ASSERT_EQ(accounts.size(), static_cast<size_t>(count)) << o.err;
    EXPECT_EQ(accounts.count(Address(1)), 0u);
    EXPECT_EQ(accounts.count(Address(2)), 0u);
    EXPECT_EQ(accounts.count(Address(count + 2)), 1u) << "numbered on past the taken ones";
    const std::vector<json> lines = LedgerLines(stack.accounts);
    EXPECT_TRUE(Has(lines, "taken", Address(1)));
    EXPECT_TRUE(Has(lines, "taken", Address(2)));
    const int64_t refused = Refused(stack.peers);
    o = stack.Run({"-count", std::to_string(count + 1)});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_EQ(Refused(stack.peers), refused);
  }
}

// The file on a tmpfs of 4 KiB: the run stops at the first line it cannot
// write, sends no registration that is not claimed in the file, says what
// the service may hold, and once there is room the same command makes the
// set without a second registration of any address.
TEST(KeptAccountsHostileTest, AFullDiskStopsTheRunAtTheFirstWriteItRefuses) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  const std::string disk = stack.scratch / "disk";
  fs::create_directories(disk);
  const std::string mount = "mount -t tmpfs -o size=4k,mode=0700 brimwell-test " + disk + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here (it needs root and CAP_SYS_ADMIN)";
  struct Unmount {
    std::string at;
    ~Unmount() { (void)!std::system(("umount " + at).c_str()); }
  } unmount{disk};
  const std::string accounts = disk + "/accounts.jsonl";

  Outcome o = stack.Run({"-count", "40", "-parallel", "8", "-accounts", accounts});
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("No space left on device"));
  EXPECT_THAT(o.err, HasSubstr(" of 40 accounts failed"));
  const std::vector<json> lines = LedgerLines(accounts);
  size_t claimed = 0;
  for (const json& l : lines) claimed += l.is_object() && l.contains("claimed");
  const json stats = stack.peers.Stats();
  EXPECT_LE(stats["register"].get<size_t>(), claimed) << "every registration sent was claimed in the file first";
  EXPECT_LT(stats["register"].get<int64_t>(), 40) << "none after the write that failed";
  EXPECT_EQ(stack.db.Count("user_roles"), 0);

  ASSERT_EQ(std::system(("mount -o remount,size=1m " + disk).c_str()), 0);
  const int64_t refused = Refused(stack.peers);
  o = stack.Run({"-count", "40", "-parallel", "8", "-accounts", accounts});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(stack.Result().size(), 40u);
  EXPECT_EQ(Refused(stack.peers), refused) << "no address was sent a second time";
  EXPECT_EQ(stack.Grants(), OnceEach(stack.Result()));
}

// The run that sent the confirm had its clock two minutes off the mailbox's,
// either way, and was killed before it heard the answer: the next run on a
// right clock keeps the account the service confirmed.
TEST(KeptAccountsHostileTest, AClockOffEitherWayStrandsNoAccountTheServiceConfirmed) {
  if (FakeClockWrapper("+0s").empty()) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh installs it)";
  for (const char* offset : {"+120s", "-120s"}) {
    SCOPED_TRACE(offset);
    Stack stack;
    ASSERT_TRUE(stack.db.ok());
    ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
    testsupport::Relay& gate = stack.Gate();
    gate.HoldAnswerWhenSent(kConfirmRequest);
    // The sanitizers' runtime wants to come first; libfaketime goes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto run = StartBrimwellUnder(
        FakeClockWrapper(offset), stack.Args({"-count", "1"}),
        {"ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
    ASSERT_TRUE(run);
    for (auto limit = Clock::now() + 60s; Clock::now() < limit && !gate.Holding();) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(gate.Holding()) << run->err();
    run->Signal(SIGKILL);
    ASSERT_TRUE(run->Wait(30000ms).signaled());
    stack.gate->ForgetMarkers();  // the next run goes through it as the file's -base says

    Outcome o = stack.Run({"-count", "1"});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, Not(HasSubstr("stranded, left out")));
    const auto accounts = stack.Result();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts.begin()->first, Address(1));
    EXPECT_EQ(stack.peers.Stats()["registered"], 1) << o.err;
  }
}

// A file that no run could have written is refused with status 2 naming
// file and line, before any request, and nothing is granted; so is one that
// another user can write or swap.
TEST(KeptAccountsHostileTest, AForgedOrExposedFileIsRefusedBeforeAnyRequestAndGrantsNothing) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ASSERT_EQ(stack.Run({"-count", "2"}).exit_code(), 0);
  const std::string made = ReadFile(stack.accounts);
  const auto kept = stack.Result();
  const std::string uid1 = kept.at(Address(1));
  const size_t lines = Lines(made).size();
  auto registered = [](const std::string& address, const std::string& n, const std::string& uid) {
    return R"({"registered":")" + address + R"(","n":)" + n + R"(,"uid":)" + uid +
           R"(,"challenge_id":"c","at":1,"expires_in":600})" "\n" + R"({"confirmed":")" + address + "\"}\n";
  };
  const std::string line = "line " + std::to_string(lines + 1) + ": ";
  const struct {
    const char* name;
    std::string added;
    std::string want;
  } cases[] = {
      {"a victim's uid", registered("victim@example.test", "3", "\"victim-uid\""),
       line + "victim@example.test is not the address that the pattern"},
      {"a number not its address's", registered(Address(3), "4", "\"u3\""), line + Address(3) + " is not the address"},
      {"a number past the bound", registered("k6+9223372036854775807@example.test", "9223372036854775807", "\"u\""),
       line + "k6+9223372036854775807@example.test has the number 9223372036854775807, outside 1 to 999999999"},
      {"one uid for two addresses", registered(Address(3), "3", "\"" + uid1 + "\""),
       line + Address(3) + " has the uid \"" + uid1 + "\" of " + Address(1)},
      {"an escape in a uid", registered(Address(3), "3", R"("\u001b]0;x\u0007")"), line + Address(3) + ": uid holds control"},
      {"a line end in a uid", registered(Address(3), "3", R"("a\nb")"), line + Address(3) + ": uid holds control"},
      {"a bidirectional control", registered(Address(3), "3", R"("k6\u202enimda")"), line + Address(3) + ": uid holds"},
      {"a second tenant id", "{\"tenant_id\":\"other-tenant-id\"}\n", line + "a second tenant id"},
  };
  const std::vector<int64_t> requests = stack.Requests();
  const auto grants = stack.Grants();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(stack.accounts, std::ios::trunc) << made + c.added;
    Outcome o = stack.Run({"-count", "3"});
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), HasSubstr("[brimwell] accounts file: " + stack.accounts + " " + c.want));
    EXPECT_EQ(ReadFile(stack.accounts), made + c.added) << "left as it was";
  }
  std::ofstream(stack.accounts, std::ios::trunc) << made;

  const std::string open = stack.scratch / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  fs::copy_file(stack.accounts, open + "/accounts.jsonl");
  const std::string theirs = stack.scratch / "theirs.jsonl";
  fs::copy_file(stack.accounts, theirs);
  const bool given = geteuid() == 0 && chown(theirs.c_str(), 65534, 65534) == 0;  // nobody's, where root can
  const struct {
    const char* name;
    std::string path;
    std::string want;
    bool shared;  // mode 0666
  } exposed[] = {
      {"writable by every user", stack.accounts, " has mode 0666: others than its owner may write it", true},
      {"in a folder every user may write", open + "/accounts.jsonl", "the folder " + open + " is writable by every user",
       false},
      {"another user's", given ? theirs : "", " belongs to another user (uid 65534)", false},
  };
  for (const auto& c : exposed) {
    if (c.path.empty()) continue;
    SCOPED_TRACE(c.name);
    if (c.shared) fs::permissions(c.path, fs::perms(0666));
    for (const bool revoking : {false, true}) {
      Outcome o = stack.Run({"-count", "2", "-accounts", c.path, revoking ? "-revoke" : "-dry-run"});
      EXPECT_EQ(o.exit_code(), 2) << o.Describe();
      EXPECT_THAT(LastMessage(o.err), HasSubstr(c.want));
    }
    if (c.shared) fs::permissions(c.path, fs::perms(0600));
  }
  EXPECT_EQ(stack.Requests(), requests) << "no request to the service or the mailbox";
  EXPECT_EQ(stack.Grants(), grants) << "nothing granted or revoked";
}

// Each pair names one file, the second spelled otherwise or made another
// name of it: the run ends with status 2 before any request, and every file
// stays as it was.
TEST(KeptAccountsHostileTest, OneFileUnderTwoNamesEndsTheRunBeforeAnyRequest) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ASSERT_EQ(stack.Run({"-count", "1", "-dry-run"}).exit_code(), 0);
  fs::create_directories(stack.scratch / "sub");
  fs::create_hard_link(stack.accounts, stack.scratch / "hard.jsonl");
  fs::create_symlink(stack.accounts, stack.scratch / "link.jsonl");
  const std::string password = stack.scratch / "pw.txt";
  std::ofstream(password) << "Pw-123\n";
  chmod(password.c_str(), 0600);
  const std::string fresh = stack.scratch / "n.jsonl", out = stack.scratch / "o.out";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"a new accounts file and ./ for the report", {"-accounts", fresh, "-report", stack.scratch / "./n.jsonl"}, {},
       "is the -accounts file too"},
      {"a new accounts file and sub/.. for the result", {"-accounts", fresh, "-output-file", stack.scratch / "sub/../n.jsonl"},
       {}, "is the -output-file too"},
      {"a new result and sub/.. for the report", {"-output-file", out, "-report", stack.scratch / "sub/../o.out"}, {},
       "is the -output-file too"},
      {"a hard link of the accounts file", {"-report", stack.scratch / "hard.jsonl"}, {}, "is the -accounts file too"},
      {"a symbolic link to the accounts file", {"-report", stack.scratch / "link.jsonl"}, {}, "is the -accounts file too"},
      {"the password's file for the report", {"-report", stack.scratch / "./pw.txt"}, {"ADMIN_PASSWORD_FILE=" + password},
       "report file: " + (stack.scratch / "./pw.txt") + " is the ADMIN_PASSWORD_FILE too: give the report a file"},
      {"the password's file for the result", {"-output-file", stack.scratch / "sub/../pw.txt"},
       {"ADMIN_PASSWORD_FILE=" + password}, "is the ADMIN_PASSWORD_FILE too: give the result a file of its own"},
  };
  const std::string made = ReadFile(stack.accounts);
  const std::vector<int64_t> requests = stack.Requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunBrimwell(stack.Args(c.args), c.env);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), HasSubstr(c.want));
  }
  EXPECT_EQ(stack.Requests(), requests);
  EXPECT_EQ(ReadFile(stack.accounts), made);
  EXPECT_EQ(ReadFile(password), "Pw-123\n");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(out));
}

// A file that lost its tenant id line, and whose last line lost its line
// end: -revoke finds the tenant by its slug and removes every grant.
TEST(KeptAccountsHostileTest, RevokeWithoutATenantIDLineOrALastLineEndRemovesEveryGrant) {
  Stack stack;
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  ASSERT_EQ(stack.Run({"-count", "3"}).exit_code(), 0);
  ASSERT_EQ(stack.Grants().size(), 3u);
  std::string text;
  for (const std::string& line : Lines(ReadFile(stack.accounts))) {
    if (line.find("\"tenant_id\"") == std::string::npos) text += line + "\n";
  }
  text.pop_back();
  std::ofstream(stack.accounts, std::ios::trunc) << text;

  Outcome o = stack.Run({"-revoke"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("[brimwell] revoke: removed 3 tenant_admin grants of the 3 accounts of " +
                               stack.accounts + " (tenant_id="));
  EXPECT_THAT(o.err, Not(HasSubstr("(tenant_id=)")));
  EXPECT_TRUE(stack.Grants().empty());
  EXPECT_EQ(ReadFile(stack.accounts), text) << "-revoke writes nothing";
}

// A service that answers one uid for every registration: the run fails
// naming two addresses of the uid, and nothing is granted, with a file or
// without one.
TEST(KeptAccountsHostileTest, OneUIDForTwoAccountsFailsTheRunBeforeAnyGrant) {
  Stack stack(json::object(), {"--uid-template", "one-uid-for-all"});
  ASSERT_TRUE(stack.db.ok());
  ASSERT_TRUE(stack.peers.ok()) << stack.peers.Log();
  Outcome o = stack.Run({"-count", "3", "-parallel", "1"});
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr(" has the uid \"one-uid-for-all\" of k6+"));
  std::vector<std::string> plain = stack.Args({"-count", "3", "-email", "plain+{n}@example.test"});
  plain.erase(std::find(plain.begin(), plain.end(), "-accounts"), std::find(plain.begin(), plain.end(), "-accounts") + 2);
  o = RunBrimwell(plain);
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(LastMessage(o.err), HasSubstr("have one uid \"one-uid-for-all\": the service gave two accounts one uid"));
  EXPECT_EQ(stack.db.Count("user_roles"), 0);
}

}  // namespace
}  // namespace brimwell::cli_test
