// Two spellings of one file, whether it exists yet or not, and files that
// only look alike.
#include "internal/library/file/file_identity.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brimwell::file {
namespace {

namespace fs = std::filesystem;

// Lays out one small tree around old.jsonl, which exists, and new.jsonl, which does not, and makes
// it the working folder so that the tests can use relative paths.
class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimwell-file-identity-" + std::to_string(getpid()));
    // Process ids are reused, so a tree left under the same name is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    fs::create_directories(dir_ / "other");
    std::ofstream(dir_ / "old.jsonl") << "x";
    fs::create_hard_link(dir_ / "old.jsonl", dir_ / "other/hard.jsonl");
    // A relative link target is resolved from the link's own folder, so from sub this reaches the
    // old.jsonl above it.
    fs::create_symlink("../old.jsonl", dir_ / "sub/link.jsonl");
    fs::create_symlink("new.jsonl", dir_ / "dangling.jsonl");  // to a file not made yet
    fs::create_directory_symlink("sub", dir_ / "sublink");
    before_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working folder is put back before the tree that contains it is deleted.
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  fs::path dir_, before_;
};

TEST_F(FileIdentityTest, SpellingsOfOneFileAreOneFile) {
  // The folder "missing" has no device and inode to compare, so its rows are settled by normalised
  // text. dangling.jsonl is followed to new.jsonl and then matches by folder and name.
  const struct {
    const char* a;
    const char* b;
    bool one;
  } cases[] = {
      {"new.jsonl", "./new.jsonl", true},
      {"new.jsonl", "sub/../new.jsonl", true},
      {"new.jsonl", "sublink/../new.jsonl", true},  // the kernel's "..": the link's folder's parent
      {"sub/new.jsonl", "sublink/new.jsonl", true},
      {"new.jsonl", "dangling.jsonl", true},
      {"old.jsonl", "./sub/../old.jsonl", true},
      {"old.jsonl", "other/hard.jsonl", true},
      {"old.jsonl", "sub/link.jsonl", true},
      {"new.jsonl", "sub/new.jsonl", false},
      {"new.jsonl", "new.jsonl.tmp", false},
      {"old.jsonl", "new.jsonl", false},
      {"missing/new.jsonl", "./missing/new.jsonl", true},
      {"missing/new.jsonl", "other/new.jsonl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    EXPECT_EQ(namesOneFile(c.a, c.b), c.one);
    EXPECT_EQ(namesOneFile(c.b, c.a), c.one);
    EXPECT_EQ(namesOneFile((dir_ / c.a).string(), c.b), c.one) << "absolute and relative";
  }
}

TEST_F(FileIdentityTest, TheFirstSharedFileIsOneThatIsWritten) {
  std::ofstream("secret") << "pw";
  const std::vector<RunPath> paths = {
      {"ADMIN_PASSWORD_FILE", "secret", false}, {"INVITE_CODE_FILE", "./secret", false},
      {"-output-file", "o.out", true},          {"-accounts", "n.jsonl", true},
      {"-report", "sub/../secret", true},
  };
  // Pair (0, 1) is one file, but neither side is written; 2 and 3 name other files; 4 resolves to
  // the same secret and is written, so (0, 4) is returned before (1, 4) is reached.
  auto shared = firstSharedFile(paths);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->first, 0u) << "two secrets read from one file are no conflict";
  EXPECT_EQ(shared->second, 4u);
  // With the report path empty, the only pair left that names one file is read on both sides.
  EXPECT_FALSE(firstSharedFile({paths[0], paths[1], paths[2], paths[3], {"-report", "", true}}).has_value());
}

}  // namespace
}  // namespace brimwell::file
