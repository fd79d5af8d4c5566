// -version names the build: the version, the commit of the source tree it
// was built from, and the date; it does nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::string Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "git", "-C", BRIMWELL_SOURCE_ROOT};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o = Process::Start(argv, BaseEnvironment())->Wait(milliseconds(30000));
  if (o.exit_code() != 0) return "";
  return o.out.substr(0, o.out.find('\n'));
}

// What the build should have read: the commit when the source root is the
// top of a git checkout, else "unknown".
std::string ExpectedCommit() {
  const std::string top = Git({"rev-parse", "--show-toplevel"});
  std::error_code ignored;
  if (top.empty() || !fs::equivalent(top, BRIMWELL_SOURCE_ROOT, ignored)) return "unknown";
  return Git({"rev-parse", "--short=12", "HEAD"});
}

TEST(VersionTest, NamesTheBuiltCommitAndTouchesNothingElse) {
  const std::string commit = ExpectedCommit();
  ASSERT_FALSE(commit.empty());
  const fs::path file = fs::temp_directory_path() / ("brimwell-version-" + std::to_string(getpid()) + ".env");
  ListeningPort service, mailbox, store;
  const std::string password_file = fs::temp_directory_path() / ("brimwell-no-such-file-" + std::to_string(getpid()));
  for (const char* option : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(option);
    // Everything else would fail: the peers and the store cannot answer, the
    // secret's file does not exist.
    Outcome o = RunBrimwell({"-base", "http://127.0.0.1:" + std::to_string(service.port()), "-mailhog",
                             "http://127.0.0.1:" + std::to_string(mailbox.port()), "-mongo-port",
                             std::to_string(store.port()), "-output-file", file.string(), option},
                            {"ADMIN_PASSWORD_FILE=" + password_file});
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.out, MatchesRegex(R"(brimwell [0-9]+\.[0-9]+\.[0-9]+ \(commit )" + commit +
                                    R"(, built [0-9]{4}-[0-9]{2}-[0-9]{2}\))" "\n"));
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(service.Contacted());
  EXPECT_FALSE(mailbox.Contacted());
  EXPECT_FALSE(store.Contacted());
}

}  // namespace
}  // namespace brimwell::cli_test
