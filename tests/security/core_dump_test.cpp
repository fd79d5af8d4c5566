// A run keeps its secrets out of core files: the core file size limit is 0
// and the process is not dumpable from its start, unless
// BRIMWELL_KEEP_CORE_DUMPS asks to keep what the process inherited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::security_test {
namespace {

using cli_test::ListeningPort;
using testsupport::milliseconds;
using testsupport::Process;

// "SOFT HARD" of the "Max core file size" line of /proc/PID/limits.
std::string CoreLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

std::string LimitText(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

TEST(CoreDumpTest, OffFromTheStartUnlessAskedToKeep) {
  // The run starts with core files allowed up to the hard limit, so that
  // keeping them shows.
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &inherited), 0);
  const std::string allowed = LimitText(inherited.rlim_max);
  const std::vector<std::string> raise = {"/usr/bin/prlimit", "--core=" + allowed + ":" + allowed, "--"};
  // The address sanitizer of a sanitizer build turns core files off by
  // itself unless told not to.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string keepForSanitizer =
      "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":disable_coredump=0";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"off", {}, "0 0"},
      {"off with the variable empty", {"BRIMWELL_KEEP_CORE_DUMPS="}, "0 0"},
      {"kept", {"BRIMWELL_KEEP_CORE_DUMPS=1", keepForSanitizer}, allowed + " " + allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store that accepts the connection and never answers holds the run
    // in its first store step, after its first line.
    ListeningPort silentStore;
    auto run = cli_test::StartBrimwellUnder(
        raise, {"-mongo-port", std::to_string(silentStore.port()), "-mailhog", cli_test::ClosedURL()}, c.env);
    ASSERT_TRUE(run->WaitForText(Process::kOut, "[DocumentDB] connecting to", milliseconds(20000))) << run->err();
    EXPECT_EQ(CoreLimit(run->pid()), c.want);
    // A process that is not dumpable has its /proc entries owned by root,
    // which shows only to a user other than root.
    struct stat st {};
    if (geteuid() != 0 && stat(("/proc/" + std::to_string(run->pid()) + "/status").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid == 0, c.want == "0 0");
    }
  }
}

}  // namespace
}  // namespace brimwell::security_test
