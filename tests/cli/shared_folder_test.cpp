// The result file in a folder that other users can write: a path another
// user could swap is refused before any network access, and a file swapped
// in after the rename is found and fails the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kOtherUser[] = "brimwell-other";

// The uid of a local user other than root, made with useradd when there is
// none yet (tests running side by side may make it at the same time); empty
// when it cannot be had.
std::optional<uid_t> OtherLocalUser() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (const passwd* pw = getpwnam(kOtherUser)) return pw->pw_uid;
    auto add = Process::Start({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                               kOtherUser},
                              BaseEnvironment());
    if (add) add->Wait(milliseconds(30000));
  }
  return std::nullopt;
}

// A folder `name` in `dir` with `mode` (the umask set aside).
std::string Folder(const ScratchDir& dir, const std::string& name, fs::perms mode) {
  const std::string path = dir / name;
  fs::create_directory(path);
  fs::permissions(path, mode);
  return path;
}

TEST(SharedFolderTest, APathAnotherUserCouldSwapIsRefusedBeforeAnyNetworkAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second local user";
  const std::optional<uid_t> other = OtherLocalUser();
  ASSERT_TRUE(other) << "cannot make the local user " << kOtherUser;
  ScratchDir dir;
  const fs::perms everyone = fs::perms::all;
  const std::string open = Folder(dir, "open", everyone);                                  // 0777
  const std::string sticky = Folder(dir, "sticky", everyone | fs::perms::sticky_bit);      // 1777, as /tmp
  const std::string theirs = sticky + "/theirs.env";
  std::ofstream(theirs) << "export ADMIN_EMAIL=theirs\n";
  ASSERT_EQ(chown(theirs.c_str(), *other, static_cast<gid_t>(-1)), 0);

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {open + "/admin.env", "[brimwell] output file: the folder " + open +
                                " is writable by every user and has no sticky bit, so another user could put a file "
                                "of theirs in place of this run's; use a folder that only you can write"},
      {theirs, "[brimwell] output file: " + theirs + " belongs to another user (uid " + std::to_string(*other) +
                   "); a run replaces only a file of its own user"},
  };
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), {"-dry-run", "-output-file", c.path});
    Outcome o = RunBrimwell(args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(LastMessage(o.err), c.message);
  }
  EXPECT_EQ(peers.Stats()["register"], 0);
  EXPECT_EQ(peers.Stats()["search"], 0);
  EXPECT_EQ(ReadFile(theirs), "export ADMIN_EMAIL=theirs\n");
  EXPECT_TRUE(fs::is_empty(open));

  // A sticky folder keeps others from swapping files: the run writes there.
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-output-file", sticky + "/admin.env"});
  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  struct stat st;
  ASSERT_EQ(stat((sticky + "/admin.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Someone who can write the folder puts another file at the path right after
// the run's rename: the run finds that the file in place is not its own.
TEST(SharedFolderTest, AFileSwappedInAfterTheRenameFailsTheRun) {
  ScratchDir dir;
  const std::string path = dir / "admin.env";
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-output-file", path});
  auto run = StartBrimwellHeldAt("rename", /*after=*/true, args);
  ASSERT_TRUE(run);
  // Held right after its rename, with the file in place.
  for (auto until = Clock::now() + std::chrono::seconds(20); !fs::exists(path) && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(path)) << run->Wait(milliseconds(1000)).Describe();
  const std::string swapped = dir / "swapped";
  std::ofstream(swapped) << "export ADMIN_PASSWORD=chosen-by-someone-else\n";
  ASSERT_EQ(rename(swapped.c_str(), path.c_str()), 0);
  ASSERT_EQ(kill(run->pid(), SIGUSR1), 0);  // lets the run go on

  Outcome o = run->Wait(milliseconds(20000));
  ASSERT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(LastMessage(o.err), "[brimwell] output file: " + path +
                                    " is not the file this run wrote: another was put in its place; the account is "
                                    "registered at the service (a dry run: the store was not written)");
}

}  // namespace
}  // namespace brimwell::cli_test
