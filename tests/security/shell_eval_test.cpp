// Values that come from outside (the uid the service hands out, the e-mail,
// the password, the tenant id) full of shell syntax: the export lines of a
// full run give them back exactly in every POSIX shell at hand and run
// nothing, and so does evaluating the run's whole standard output, log lines
// included. No line of the run carries the one-time code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/faults/fault_run.hpp"
#include "tests/support/store.hpp"

namespace brimwell::security_test {
namespace {

namespace fs = std::filesystem;
using testsupport::milliseconds;
using testsupport::Outcome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each tries a different way out of a quoted word: command substitution of
// both kinds, a closing quote, a command separator, a newline, a variable.
// (A uid holding a newline or another control character is refused before
// any export line, so the uid's separator is a pipe.)
const char kUIDTemplate[] = "k6$(touch by-uid)`touch by-uid-bt`';touch by-uid-semi;'\"|{n} $HOME";
const char kUID[] = "k6$(touch by-uid)`touch by-uid-bt`';touch by-uid-semi;'\"|10000000 $HOME";
const char kEmail[] = "k6$(touch${IFS}by-email)`id`';touch${IFS}by-email-semi;'\"@example.test";
const char kPassword[] = "pa ss#!'word\"$(touch by-password)`touch by-password-bt`;touch by-pw-semi\nline2\\";
const char kTenantID[] = "tn';touch by-tenant;'$(touch by-tenant-dollar)`touch by-tenant-bt`\"\n\\x";

// One full run with those values, shared by the cases below.
class HostileValuesRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testsupport::TestDatabase();
    peers_ = new cli_test::PeersProcess({"--uid-template", kUIDTemplate});
    if (!db_->ok() || !peers_->ok()) return;
    fault_test::StoreAddress store = fault_test::SharedStore();
    std::vector<std::string> args = cli_test::PeerArgs(*peers_, kEmail);
    auto storeArgs = fault_test::StoreArgs(store.host, store.port, db_->Name());
    args.insert(args.end(), storeArgs.begin(), storeArgs.end());
    args.insert(args.end(), {"-password", kPassword, "-tenant-id", kTenantID});
    run_ = new Outcome(cli_test::RunBrimwell(args, {}, milliseconds(60000)));
    mail_ = new std::string(peers_->NewestBody(kEmail));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete mail_;
    delete peers_;
    delete db_;
  }
  void SetUp() override {
    ASSERT_NE(run_, nullptr) << "test server or peers unusable";
    ASSERT_EQ(run_->exit_code(), 0) << run_->Describe();
  }

  static testsupport::TestDatabase* db_;
  static cli_test::PeersProcess* peers_;
  static Outcome* run_;
  static std::string* mail_;
};
testsupport::TestDatabase* HostileValuesRun::db_ = nullptr;
cli_test::PeersProcess* HostileValuesRun::peers_ = nullptr;
Outcome* HostileValuesRun::run_ = nullptr;
std::string* HostileValuesRun::mail_ = nullptr;

struct ShellCase {
  const char* name;
  std::vector<std::string> shell;  // argv before the script
  bool whole_output;               // eval all of standard output, not only the export lines
};

std::ostream& operator<<(std::ostream& os, const ShellCase& c) { return os << c.name; }

class ShellEvalTest : public HostileValuesRun, public ::testing::WithParamInterface<ShellCase> {};

// Runs `script` with the shell in a directory of its own; returns the values
// it printed (each ended by NUL) and the files that appeared there.
struct ShellResult {
  std::vector<std::string> values;
  std::vector<std::string> made;
  std::string err;
};

ShellResult RunInShell(const std::vector<std::string>& shell, const std::string& out, bool whole_output) {
  ShellResult r;
  static int n = 0;
  fs::path dir = fs::temp_directory_path() / ("brimwell-sec-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // As a pipeline keeps them: from the first export line to the end (a value may span lines).
  size_t first = out.rfind("\nexport ADMIN_EMAIL=");
  std::string exports = first == std::string::npos ? out : out.substr(first + 1);
  std::ofstream(dir / "stdout.txt") << (whole_output ? out : exports);
  std::ofstream(dir / "eval.sh") << "eval \"$(cat stdout.txt)\"\n"
                                    "printf '%s\\0' \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\" "
                                    "\"$ADMIN_TENANT_ID\"\n";
  std::vector<std::string> argv = shell;
  argv.insert(argv.end(), {"-c", "cd \"$1\" && . ./eval.sh", "sh", dir.string()});
  auto sh = testsupport::Process::Start(argv, testsupport::BaseEnvironment());
  Outcome o = sh->Wait(milliseconds(10000));
  r.err = o.err;
  size_t start = 0;
  for (size_t nul; (nul = o.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    r.values.push_back(o.out.substr(start, nul - start));
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name != "eval.sh" && name != "stdout.txt") r.made.push_back(name);
  }
  fs::remove_all(dir);
  return r;
}

TEST_P(ShellEvalTest, GivesBackTheExactValuesAndRunsNothing) {
  const ShellCase& c = GetParam();
  ASSERT_EQ(access(c.shell[0].c_str(), X_OK), 0) << c.shell[0] << " is not installed";
  ASSERT_THAT(run_->out, ::testing::HasSubstr("\nexport ADMIN_TENANT_ID=")) << run_->Describe();
  ShellResult r = RunInShell(c.shell, run_->out, c.whole_output);
  EXPECT_THAT(r.made, IsEmpty()) << "evaluating the output ran a command\n" << r.err;
  EXPECT_THAT(r.values, ElementsAre(kEmail, kPassword, kUID, kTenantID)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ShellEvalTest,
    ::testing::Values(ShellCase{"dash_exports", {"/usr/bin/dash"}, false},
                      ShellCase{"bash_posix_exports", {"/bin/bash", "--posix"}, false},
                      ShellCase{"sh_exports", {"/bin/sh"}, false},
                      ShellCase{"dash_whole_stdout", {"/usr/bin/dash"}, true},
                      ShellCase{"bash_posix_whole_stdout", {"/bin/bash", "--posix"}, true},
                      ShellCase{"sh_whole_stdout", {"/bin/sh"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The code stands alone as six digits in the mail; in the run's output it may
// appear only inside a longer run of digits (a time stamp), never by itself.
TEST_F(HostileValuesRun, NoLineCarriesTheOneTimeCode) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*mail_, m, std::regex(R"(\b(\d{6})\b)"))) << *mail_;
  const std::regex alone("(^|[^0-9])" + m[1].str() + "([^0-9]|$)");
  for (const std::string* stream : {&run_->out, &run_->err}) {
    for (const auto& line : cli_test::Lines(*stream)) {
      EXPECT_FALSE(std::regex_search(line, alone)) << "the one-time code was written out: " << line;
    }
  }
}

}  // namespace
}  // namespace brimwell::security_test
