// A result that cannot be handed over fails the run: standard output or the
// result file on a full device ends with status 1 and a message that says
// what the run did all the same (the grant is in the store, the account at
// the service), never with status 0 and the credentials lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Runs the rest of its arguments with standard output on /dev/full.
const std::vector<std::string> kOnDevFull = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};

// In a mount namespace of its own, puts a full tmpfs on the folder $1; with
// $2 "stdout" runs the rest with standard output on a file there, else
// with standard output as it is (for -output-file there).
const char kOnFullTmpfs[] =
    "d=$1; where=$2; shift 2; mount -t tmpfs -o size=16k tmpfs \"$d\" || exit 99; "
    "head -c 1M /dev/zero >\"$d/filler\" 2>/dev/null; "
    "if [ \"$where\" = stdout ]; then exec \"$@\" >\"$d/out\"; else exec \"$@\"; fi";

struct Case {
  const char* name;
  bool dry;
  bool needsRoot;  // a tmpfs of its own
  std::string where;  // "dev-full", "stdout" or "file" (both on a full tmpfs)
  std::string message;  // the last message, as a regular expression
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const char kGranted[] = "; the store was written: the registered account holds tenant_admin";
const char kRegistered[] = "; the account is registered at the service \\(a dry run: the store was not written\\)";

class UnwritableResultTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnwritableResultTest, FailsTheRunSayingWhatItDidAllTheSame) {
  const Case& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root; /dev/full cases cover the rest";
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ScratchDir dir;
  const std::string mount = dir / "full";
  std::filesystem::create_directory(mount);
  std::vector<std::string> args = PeerArgs(peers);
  const testsupport::StoreAddress store = testsupport::SharedStore();
  args.insert(args.end(), {"-mongo-host", store.host, "-mongo-port", std::to_string(store.port), "-mongo-db", db.Name()});
  if (c.dry) args.push_back("-dry-run");
  if (c.where == "file") args.insert(args.end(), {"-output-file", mount + "/admin.env"});

  std::vector<std::string> wrapper = kOnDevFull;
  if (c.where != "dev-full") {
    wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kOnFullTmpfs, "sh", mount,
               c.where};
  }
  auto run = StartBrimwellUnder(wrapper, args);
  ASSERT_TRUE(run);
  Outcome o = run->Wait(milliseconds(60000));
  if (o.exit_code() == 99) GTEST_SKIP() << "no tmpfs can be mounted here: " << o.Describe();
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(LastMessage(o.err), MatchesRegex(c.message)) << o.Describe();
  EXPECT_EQ(db.Count("user_roles"), c.dry ? 0 : 1);
  EXPECT_EQ(db.Count("brimwell_locks"), 0);
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("full")) << "the tmpfs and what was on it stay in its namespace";
}

INSTANTIATE_TEST_SUITE_P(
    Output, UnwritableResultTest,
    ::testing::Values(
        Case{"dry_run_on_dev_full", true, false, "dev-full",
             std::string("\\[brimwell\\] output: write: standard output: No space left on device") + kRegistered},
        Case{"full_run_on_dev_full", false, false, "dev-full",
             std::string("\\[brimwell\\] output: write: standard output: No space left on device") + kGranted},
        Case{"full_run_on_a_full_disk", false, true, "stdout",
             std::string("\\[brimwell\\] output: write: standard output: No space left on device") + kGranted},
        Case{"result_file_on_a_full_disk", false, true, "file",
             std::string("\\[brimwell\\] output file: write .*/full/\\.admin\\.env\\.tmp-[A-Za-z0-9]{6}: No space left "
                         "on device") +
                 kGranted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::cli_test
