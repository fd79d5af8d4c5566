// The OCI image that scripts/build-image.sh makes from this build's Debian
// package: how it is configured, what its file system holds, and brimwell run
// inside it against the stand-in peers on the host. The image is built once
// for all the tests here, and opened as a working container with chroot
// isolation, which needs no container daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr unsigned kImageUid = 10001;

// The program `name` as found on PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Outcome RunToEnd(const std::vector<std::string>& argv, milliseconds timeout) {
  return Process::Start(argv, BaseEnvironment())->Wait(timeout);
}

// Why the image cannot be built here, with the command that builds it
// instead; empty when it can.
std::string WhyNotBuildable() {
  if (geteuid() != 0) {
    return "building the image needs root; run instead: sudo scripts/build-image.sh brimwell-image.tar";
  }
  if (OnPath("mmdebstrap").empty() || OnPath("buildah").empty()) {
    return "building the image needs mmdebstrap and buildah; run instead: scripts/install-deps.sh image";
  }
  return "";
}

class ImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = WhyNotBuildable();
    if (!skip_.empty()) return;
    dir_ = fs::temp_directory_path() / ("brimwell-image-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    broken_ = BuildAndOpen();
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    if (!container_.empty()) RunToEnd(Buildah({"rm", "--all"}), milliseconds(120000));
    fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_THAT(broken_, IsEmpty());
  }

  // buildah on this suite's own image store.
  static std::vector<std::string> Buildah(const std::vector<std::string>& args) {
    std::vector<std::string> argv{OnPath("buildah"), "--root", dir_ / "storage", "--runroot", dir_ / "run",
                                  "--storage-driver", "vfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // `argv` run inside the working container, as the image's user.
  static Outcome RunInside(const std::vector<std::string>& argv) {
    std::vector<std::string> args{"run", "--isolation", "chroot", container_, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return RunToEnd(Buildah(args), milliseconds(60000));
  }

  static std::string skip_, broken_, container_;
  static fs::path dir_, root_;
  static nlohmann::json config_, inspected_;

 private:
  // Packs the build, builds the image from the package, and opens it as a
  // working container; the failure, or empty.
  static std::string BuildAndOpen() {
    const std::string build = std::getenv("BRIMWELL_BUILD_DIR");
    Outcome cpack = RunToEnd({BRIMWELL_CPACK_COMMAND, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B",
                              dir_ / "deb"},
                             milliseconds(120000));
    if (cpack.exit_code() != 0) return "cpack: " + cpack.Describe();
    std::string found;
    for (const auto& e : fs::directory_iterator(dir_ / "deb")) {
      if (e.path().extension() == ".deb") found = e.path();
    }
    if (found.empty()) return "cpack made no package: " + cpack.out;

    const fs::path archive = dir_ / "brimwell-image.tar";
    // The cache of the image's root file system follows XDG_CACHE_HOME as the
    // scripts' other caches do.
    std::vector<std::string> env;
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) env.push_back(std::string("XDG_CACHE_HOME=") + cache);
    Outcome built = Process::Start({BRIMWELL_SOURCE_ROOT "/scripts/build-image.sh", archive, found},
                                   BaseEnvironment(env))
                        ->Wait(milliseconds(600000));
    if (built.exit_code() != 0) return "build-image.sh: " + built.Describe();

    Outcome from = RunToEnd(Buildah({"from", "--quiet", "oci-archive:" + archive.string()}), milliseconds(120000));
    if (from.exit_code() != 0) return "buildah from: " + from.Describe();
    container_ = from.out.substr(0, from.out.find('\n'));
    Outcome mount = RunToEnd(Buildah({"mount", container_}), milliseconds(60000));
    if (mount.exit_code() != 0) return "buildah mount: " + mount.Describe();
    root_ = mount.out.substr(0, mount.out.find('\n'));
    Outcome inspect = RunToEnd(Buildah({"inspect", container_}), milliseconds(60000));
    if (inspect.exit_code() != 0) return "buildah inspect: " + inspect.Describe();
    inspected_ = nlohmann::json::parse(inspect.out, nullptr, false);
    if (inspected_.is_discarded()) return "buildah inspect printed no JSON: " + inspect.out;
    config_ = inspected_["OCIv1"]["config"];
    return "";
  }
};

std::string ImageTest::skip_, ImageTest::broken_, ImageTest::container_;
fs::path ImageTest::dir_, ImageTest::root_;
nlohmann::json ImageTest::config_, ImageTest::inspected_;

TEST_F(ImageTest, RunsBrimwellAsItsEntrypointAsAnUnprivilegedUser) {
  EXPECT_EQ(inspected_["FromImage"], "localhost/brimwell:" BRIMWELL_VERSION) << "the name the archive carries";
  EXPECT_EQ(config_["Entrypoint"], nlohmann::json::array({"/usr/bin/brimwell"}));
  EXPECT_FALSE(config_.contains("Cmd") && !config_["Cmd"].empty()) << config_.dump();
  // A numeric user lets a runtime check that it is not root without reading
  // the image's /etc/passwd.
  const std::string uid = std::to_string(kImageUid);
  EXPECT_EQ(config_["User"], uid + ":" + uid);

  Outcome id = RunInside({"id", "-un"});
  ASSERT_EQ(id.exit_code(), 0) << id.Describe();
  EXPECT_EQ(id.out, "brimwell\n");
  Outcome pwd = RunInside({"pwd"});
  EXPECT_EQ(pwd.out, "/home/brimwell\n") << pwd.Describe();
}

TEST_F(ImageTest, HoldsTheCertificatesAndNoCompilerOrPackageCache) {
  EXPECT_THAT(ReadFile(root_ / "etc/ssl/certs/ca-certificates.crt"), StartsWith("-----BEGIN CERTIFICATE-----"));
  for (const char* tool : {"cc", "c++", "gcc", "g++", "clang", "clang++", "as", "ld"}) {
    EXPECT_FALSE(fs::exists(root_ / "usr/bin" / tool)) << tool;
  }
  // apt keeps only its lock files and empty partial/ folders there.
  std::vector<std::string> left;
  for (const char* dir : {"var/lib/apt/lists", "var/cache/apt", "tmp"}) {
    if (!fs::exists(root_ / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root_ / dir)) {
      if (e.is_regular_file() && e.path().filename() != "lock") left.push_back(fs::relative(e.path(), root_));
    }
  }
  EXPECT_THAT(left, IsEmpty());
}

TEST_F(ImageTest, VersionIsTheBuildsOwn) {
  Outcome inside = RunInside({"/usr/bin/brimwell", "-version"});
  ASSERT_EQ(inside.exit_code(), 0) << inside.Describe();
  EXPECT_THAT(inside.out, StartsWith("brimwell " BRIMWELL_VERSION " (commit "));
  EXPECT_EQ(inside.out, RunToEnd({BuildBinary("brimwell"), "-version"}, milliseconds(30000)).out);
}

// The peers listen on the host's loopback, which chroot isolation shares.
TEST_F(ImageTest, DryRunAgainstThePeersPrintsAndWritesTheResult) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> argv{"/usr/bin/brimwell"};
  const std::vector<std::string> args = PeerArgs(peers);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-dry-run");

  Outcome printed = RunInside(argv);
  ASSERT_EQ(printed.exit_code(), 0) << printed.Describe();
  EXPECT_EQ(printed.out,
            "export ADMIN_EMAIL=k6-admin@example.test\n"
            "export ADMIN_PASSWORD=Pw-12345\n"
            "export ADMIN_UID=k610000000\n");

  // A relative -output-file lands in the working folder, which the image's
  // user may write.
  argv.insert(argv.end(), {"-email", "k6-file@example.test", "-output", "json", "-output-file", "admin.json"});
  Outcome written = RunInside(argv);
  ASSERT_EQ(written.exit_code(), 0) << written.Describe();
  EXPECT_EQ(written.out, "");
  const fs::path file = root_ / "home/brimwell/admin.json";
  EXPECT_THAT(ReadFile(file), HasSubstr("\"ADMIN_EMAIL\":\"k6-file@example.test\""));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kImageUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(peers.Stats()["confirmed"], 2);
}

}  // namespace
}  // namespace brimwell::cli_test
