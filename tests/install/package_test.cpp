// The Debian package that `cpack -G DEB` makes from the build: what it
// holds, what it declares, and that the command it carries runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/process.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnvironment;
using testsupport::BuildBinary;
using testsupport::milliseconds;
using testsupport::Outcome;
using testsupport::Process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The two-minute default leaves room for packing; a call that should be quick passes a shorter
// limit.
Outcome RunToEnd(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(120000)) {
  return Process::Start(argv, BaseEnvironment())->Wait(timeout);
}

// The paths of a `dpkg-deb -c` listing ("./usr/bin/brimwell"), folders with
// their trailing "/".
std::vector<std::string> ListedPaths(const std::string& listing) {
  std::vector<std::string> paths;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // The path follows the mode, owner, size and date columns. Searching for " ./" avoids counting
    // columns, and the +1 drops the space: a line ending in " ./usr/bin/" gives "./usr/bin/".
    const size_t at = line.find(" ./");
    if (at != std::string::npos) paths.push_back(line.substr(at + 1));
  }
  return paths;
}

class PackageTest : public ::testing::Test {
 protected:
  // The directory holds both the package and its unpacked tree, and starts out empty so that no
  // package from an earlier run can be found in it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimwell-package-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PackageTest, HoldsTheCommandAndItsManualPageUnderUsrAndRuns) {
  const std::string build = std::getenv("BRIMWELL_BUILD_DIR");
  // -B sends the package to the test's own folder, where the path built below expects it.
  Outcome cpack = RunToEnd({BRIMWELL_CPACK_COMMAND, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B",
                       (dir_ / "out").string()});
  ASSERT_EQ(cpack.exit_code(), 0) << cpack.Describe();
  Outcome arch = RunToEnd({"/usr/bin/dpkg", "--print-architecture"});
  ASSERT_EQ(arch.exit_code(), 0) << arch.Describe();
  // dpkg ends its answer with a newline, which must not get into the file name: "amd64\n" gives a
  // name ending in "_amd64.deb".
  const fs::path deb =
      dir_ / "out" / ("brimwell_" BRIMWELL_VERSION "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb");
  ASSERT_TRUE(fs::exists(deb)) << deb << " not made:\n" << cpack.out;

  Outcome contents = RunToEnd({"/usr/bin/dpkg-deb", "-c", deb.string()});
  ASSERT_EQ(contents.exit_code(), 0) << contents.Describe();
  const std::vector<std::string> paths = ListedPaths(contents.out);
  EXPECT_THAT(paths, Contains("./usr/bin/brimwell"));
  EXPECT_THAT(paths, Contains("./usr/share/man/man1/brimwell.1"));
  std::vector<std::string> outside;
  for (const auto& path : paths) {
    // Folders are held to this too: "./usr/" itself passes, whereas "./etc/" or a bare "./" would
    // be reported.
    if (path.rfind("./usr/", 0) != 0) outside.push_back(path);
  }
  EXPECT_THAT(outside, IsEmpty()) << contents.out;

  Outcome fields = RunToEnd({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version", "Maintainer", "Description",
                        "Depends"});
  ASSERT_EQ(fields.exit_code(), 0) << fields.Describe();
  // The newline straight after the version makes the match exact, so a version with a suffix
  // fails.
  EXPECT_THAT(fields.out, HasSubstr("Package: brimwell\nVersion: " BRIMWELL_VERSION "\nMaintainer: "));
  EXPECT_THAT(fields.out, HasSubstr("\nDescription: prepares an administrator account"));
  // The libraries the binary links, as dpkg-shlibdeps found them.
  for (const char* library : {"libmongoc-1.0-0", "libcurl4", "libre2-", "libc6"}) {
    EXPECT_THAT(fields.out, HasSubstr(library)) << "Depends names " << library;
  }

  const fs::path root = dir_ / "root";
  // -x only extracts the files: nothing is installed on the machine and no maintainer script runs.
  Outcome unpack = RunToEnd({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpack.exit_code(), 0) << unpack.Describe();
  Outcome version = RunToEnd({(root / "usr/bin/brimwell").string(), "-version"}, milliseconds(30000));
  EXPECT_EQ(version.exit_code(), 0) << version.Describe();
  EXPECT_THAT(version.out, StartsWith("brimwell " BRIMWELL_VERSION " (commit "));
  // Comparing the full output also covers the commit, which the prefix check above leaves open.
  EXPECT_EQ(version.out, RunToEnd({BuildBinary("brimwell"), "-version"}).out)
      << "the packaged command is the built one";
}

}  // namespace
}  // namespace brimwell::cli_test
