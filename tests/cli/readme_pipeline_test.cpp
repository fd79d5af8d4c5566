// The pipeline example of README.md, run as printed against the local stack
// (stand-in peers and the real test server), with only the addresses filled
// in and a stand-in for k6 that records what it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/secure_store.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const char kPassword[] = "Pipeline #1 'secret' $(touch ran)";

// The first sh block after the heading "## Using it in a pipeline".
std::string PipelineExample() {
  const std::string readme = ReadFile(fs::path(BRIMWELL_SOURCE_ROOT) / "README.md");
  const size_t section = readme.find("\n## Using it in a pipeline\n");
  if (section == std::string::npos) return "";
  const std::string open = "```sh\n";
  const size_t start = readme.find(open, section);
  const size_t end = readme.find("\n```", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + open.size(), end - start - open.size() + 1);
}

// Replaces every `from` in `text`; false when there is none.
bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), found = true) {
    text.replace(at, from.size(), to);
  }
  return found;
}

class ReadmePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("brimwell-readme-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "bin");
    // k6 records its arguments and the four variables, each ended by a NUL byte.
    const fs::path k6 = work_ / "bin" / "k6";
    std::ofstream(k6) << "#!/bin/sh\n"
                         "printf '%s\\0' \"$*\" \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\" "
                         "\"$ADMIN_TENANT_ID\" >\"$K6_RECORD\"\n";
    fs::permissions(k6, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(work_); }

  // Runs `script` with sh, brimwell and k6 on PATH, ADMIN_PASSWORD and the
  // store login's K6_MONGO_PASSWORD set.
  Outcome RunScript(const std::string& script, const std::string& storePassword) {
    std::vector<std::string> env;
    for (const auto& v : BaseEnvironment()) {
      if (v.rfind("PATH=", 0) != 0) env.push_back(v);
    }
    const std::string build = fs::path(BuildBinary("brimwell")).parent_path().string();
    env.push_back("PATH=" + (work_ / "bin").string() + ":" + build + ":/usr/bin:/bin");
    env.push_back(std::string("ADMIN_PASSWORD=") + kPassword);
    env.push_back("K6_MONGO_PASSWORD=" + storePassword);
    env.push_back("K6_RECORD=" + record());
    return Process::Start({"/bin/sh", "-c", script}, env)->Wait(milliseconds(90000));
  }

  std::string record() const { return (work_ / "k6.record").string(); }
  std::vector<std::string> Recorded() const {
    const std::string text = ReadFile(record());
    std::vector<std::string> values;
    for (size_t start = 0, nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      values.push_back(text.substr(start, nul - start));
    }
    return values;
  }

  fs::path work_;
};

TEST_F(ReadmePipelineTest, RunsAsPrintedAndStopsAtAFailedRun) {
  const std::string example = PipelineExample();
  ASSERT_THAT(example, HasSubstr("brimwell ")) << "README.md has no pipeline example";
  // The example logs in to the store: run it against the server that requires a login.
  auto store = testsupport::LoginServer();
  ASSERT_TRUE(store);
  testsupport::SecureDatabase db("cli_readme_pipeline_" + std::to_string(getpid()));
  PeersProcess peers({"--mongo-uri", store->uri, "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();

  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "healthy service" : "service down");
    std::string script = example;
    const std::pair<std::string, std::string> addresses[] = {
        {"https://varden.test", healthy ? peers.api_url() : ClosedURL()},
        {"http://mailhog.test:8025", peers.mail_url()},
        {"mongo.test", store->host},
        {"27017", std::to_string(store->port)},
        {"varden_k6", db.Name()},
        {"k6-seeder", store->user},
        {"-mongo-auth-source admin", "-mongo-auth-source " + store->authSource},
    };
    for (const auto& [from, to] : addresses) ASSERT_TRUE(ReplaceAll(script, from, to)) << from << " in\n" << example;

    fs::remove(record());
    Outcome o = RunScript(script, store->password);
    if (!healthy) {
      EXPECT_NE(o.exit_code(), 0) << o.Describe();
      EXPECT_THAT(LastMessage(o.err), HasSubstr("[brimwell] register: "));
      EXPECT_FALSE(fs::exists(record())) << "k6 ran after a failed run";
      continue;
    }
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(Recorded(), ElementsAre("run script.js", "k6-admin@example.test", kPassword, "k610000000",
                                        MatchesRegex("tn_[0-9a-f]{12}")));
    EXPECT_THAT(o.out, Not(HasSubstr("secret"))) << "the password stays out of the log";
    for (const std::string& stream : {o.out, o.err}) EXPECT_THAT(stream, Not(HasSubstr(store->password)));
    EXPECT_THAT(o.out, Not(HasSubstr("export "))) << "the export lines stay out of the log";
    EXPECT_FALSE(fs::exists(work_ / "ran"));
  }
}

}  // namespace
}  // namespace brimwell::cli_test
