/*
 * Runs checkOutputPath and replaceFileAtomically on real files in a scratch folder, then inspects
 * what is left there. An Error converts to true when something failed, so EXPECT_FALSE around a
 * call means that it succeeded. Several tests end by comparing the folder's names with the initial
 * set, which also exposes a temporary file left behind.
 */
#include "internal/library/file/output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brimwell::file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// A fresh folder per test: a regular file "old" (mode 0644), a folder "sub"
// with one file in it, and a symbolic link "link" to "old".
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("brimwell-output-file-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "keep") << "x";
    std::ofstream(dir_ / "old") << "old content\n";
    fs::permissions(dir_ / "old", fs::perms(0644));
    fs::create_symlink("old", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Lists the top level only, hidden names included, in no fixed order; hence the unordered
  // matchers.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  static std::string Read(const std::string& p) {
    std::ostringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  const std::vector<std::string> initial_ = {"sub", "old", "link"};
};

// A run killed while it wrote leaves its temporary file, passwords and all:
// the next run that writes there removes it, and leaves alone the file of a
// writer still at work and names of another form.
TEST_F(OutputFileTest, TheNextWriterRemovesALeftoverTemporaryFile) {
  const std::vector<std::string> leftovers = {".old.tmp-a1B2c3", ".old.tmp-ZZZZZZ"};
  // Each name misses the form in one way: three characters at the end, seven at the end, another
  // file's name, no leading dot.
  const std::vector<std::string> kept = {".old.tmp-abc", ".old.tmp-abcdefg", ".other.tmp-abcdef", "old.tmp-abcdef"};
  for (const std::string& name : leftovers) std::ofstream(path(name)) << "ADMIN_PASSWORD=secret\n";
  for (const std::string& name : kept) std::ofstream(path(name)) << "x";
  std::ofstream(path(".old.tmp-l1ve00")) << "being written";
  // The name has the same form as the leftovers, so only the lock can save this file. A flock
  // belongs to the open file description, so it conflicts with a lock taken through another open
  // even in the same process.
  const int live = open(path(".old.tmp-l1ve00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0) << "as a writer at work holds it";

  EXPECT_FALSE(checkOutputPath(path("old")));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(path(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(path(name))) << name;
  EXPECT_TRUE(fs::exists(path(".old.tmp-l1ve00")));
  // Closing the descriptor gives up the lock. The replace that follows does not look for leftovers
  // itself, so this file stays until TearDown.
  close(live);
  EXPECT_FALSE(replaceFileAtomically(path("old"), "new\n"));
  EXPECT_EQ(Read(path("old")), "new\n");
}

TEST_F(OutputFileTest, CheckAcceptsNewAndRegularFilesAndLeavesNothing) {
  fs::create_directory(dir_ / "sticky");
  // Set in a separate step because the umask applies to a folder's creation but not to a later
  // change of its mode.
  fs::permissions(dir_ / "sticky", fs::perms::all | fs::perms::sticky_bit);  // as /tmp
  for (const std::string name : {"new.env", "old", "sticky/new.env"}) {
    EXPECT_FALSE(checkOutputPath(path(name))) << name;
  }
  // The check probes by creating a file, so an empty folder shows that the probe was removed
  // again.
  EXPECT_TRUE(fs::is_empty(dir_ / "sticky"));
  fs::remove(dir_ / "sticky");
  EXPECT_THAT(Names(), UnorderedElementsAreArray(initial_));
  EXPECT_EQ(Read(path("old")), "old content\n");
}

TEST_F(OutputFileTest, CheckRefusesWhatCannotBeReplacedByAFile) {
  // The rows fail at different steps. The trailing slash leaves no file name; "link" is seen by
  // lstat as a link, although its target is a regular file; "old/new.env" fails in lstat with
  // ENOTDIR; "missing/new.env" gets past lstat, since ENOENT is allowed there, and fails only when
  // the probe is created.
  const struct {
    std::string path, message;
  } cases[] = {
      {path("sub"), "is a folder"},
      {path("new") + "/", "names a folder"},
      {path("link"), "not a regular file"},
      {path("missing/new.env"), "cannot create a file in " + path("missing") + ": No such file or directory"},
      {path("old/new.env"), "Not a directory"},
      {path("open/new.env"), "the folder " + path("open") + " is writable by every user and has no sticky bit"},
  };
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  for (const auto& c : cases) {
    errors::Error err = checkOutputPath(c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.path;
  }
  // The folder is judged before the probe is made, so a refused folder is never written to.
  EXPECT_TRUE(fs::is_empty(dir_ / "open"));
  fs::remove(dir_ / "open");
  EXPECT_THAT(Names(), UnorderedElementsAreArray(initial_));
}

TEST_F(OutputFileTest, CheckRefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // A group id of -1 leaves the group unchanged, so only the owner differs from the effective
  // user.
  ASSERT_EQ(chown(path("old").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  errors::Error err = checkOutputPath(path("old"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), path("old") + " belongs to another user (uid 65534); a run replaces only a file of its own user");
}

TEST_F(OutputFileTest, ReplaceWritesAPrivateFileWhole) {
  const mode_t old_umask = umask(0);  // a permissive umask must not widen the mode
  for (const std::string name : {"new.env", "old"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(replaceFileAtomically(path(name), "export A=1\n"));
    EXPECT_EQ(Read(path(name)), "export A=1\n");
    // "old" started as 0644: the rename puts a new file in its place, so the old mode is not
    // carried over.
    EXPECT_EQ(Mode(path(name)), 0600u);
  }
  // The umask belongs to the whole process, so it is restored for the tests that follow.
  umask(old_umask);
  EXPECT_THAT(Names(), UnorderedElementsAreArray({"sub", "old", "link", "new.env"}));

  // A bare name goes into the working folder.
  const fs::path cwd = fs::current_path();
  // For a bare name the temporary file is created in ".", so both it and the rename depend on the
  // working folder during the call.
  fs::current_path(dir_);
  EXPECT_FALSE(replaceFileAtomically("bare.env", "b\n"));
  fs::current_path(cwd);
  EXPECT_EQ(Read(path("bare.env")), "b\n");
}

// rename(2) acts on the link itself and does not follow it. checkOutputPath would refuse this
// path, but replaceFileAtomically does not call it.
TEST_F(OutputFileTest, ReplacingALinkReplacesTheLinkNotItsTarget) {
  ASSERT_FALSE(replaceFileAtomically(path("link"), "new\n"));
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(Read(path("link")), "new\n");
  EXPECT_EQ(Read(path("old")), "old content\n");
}

TEST_F(OutputFileTest, AFailedReplaceLeavesTheFolderAsItWas) {
  // Renaming onto a folder that holds a file fails after the temporary file
  // was written.
  errors::Error err = replaceFileAtomically(path("sub"), "secret\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("rename"));
  // Here no temporary file is ever created, whereas the call above had to remove one after its
  // rename failed.
  err = replaceFileAtomically(path("missing/new.env"), "secret\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot create a file in"));
  EXPECT_THAT(Names(), UnorderedElementsAreArray(initial_));
  EXPECT_EQ(Read(path("sub/keep")), "x");
}

}  // namespace
}  // namespace brimwell::file
