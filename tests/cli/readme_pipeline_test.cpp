// The pipeline examples of README.md, run as printed against the local stack
// (stand-in peers and the real test server), with only the addresses filled
// in: the shell one with a stand-in for k6 that records what it was given,
// the GitLab job's and the GitHub step's scripts with the files those
// systems read the variables from. And the README's links to its own
// sections, which a reordering breaks silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/readme_sections.hpp"
#include "tests/cli/report_schema.hpp"
#include "tests/support/dotenv_reader.hpp"
#include "tests/support/secure_store.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;

const char kPassword[] = "Pipeline #1 'secret' $(touch ran)";

std::string PipelineExample() { return ReadmeBlock("One admin in a CI job", "sh"); }

const char kCIHeading[] = "GitLab CI and GitHub Actions";

// The lines of `yaml` after the first one that ends with `key`, as long as
// they are indented deeper than it: the block of a "run: |", the list of a
// "script:".
std::vector<std::string> YamlLinesAfter(const std::string& yaml, const std::string& key) {
  std::vector<std::string> lines;
  std::istringstream in(yaml);
  size_t indent = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    const size_t own = line.find_first_not_of(' ');
    if (indent != std::string::npos) {
      if (own == std::string::npos || own <= indent) break;
      lines.push_back(line);
    } else if (line.size() >= key.size() && line.compare(line.size() - key.size(), key.size(), key) == 0) {
      indent = own;
    }
  }
  return lines;
}

// The script of the GitLab job `job`: its one list item, a plain scalar over
// several lines, which YAML folds into one line (each line break becomes a
// blank).
std::string GitLabScript(const std::string& job) {
  const std::string yaml = ReadmeBlock(kCIHeading, "yaml", 0);
  const size_t from = yaml.rfind(job + ":\n", 0) == 0 ? 0 : yaml.find("\n" + job + ":\n");
  if (from == std::string::npos) return "";
  std::string command;
  for (const std::string& line : YamlLinesAfter(yaml.substr(from), "script:")) {
    std::string text = line.substr(line.find_first_not_of(' '));
    if (command.empty() && text.rfind("- ", 0) == 0) text = text.substr(2);
    command += (command.empty() ? "" : " ") + text;
  }
  return command + "\n";
}

// The "run: |" block of `yaml` (from the step named `step` on, when given),
// its indentation removed.
std::string RunBlock(const std::string& yaml, const std::string& step = "") {
  std::string script;
  const size_t from = step.empty() ? 0 : yaml.find("- name: " + step + "\n");
  if (from == std::string::npos) return "";
  const std::vector<std::string> lines = YamlLinesAfter(yaml.substr(from), "run: |");
  const size_t indent = lines.empty() ? 0 : lines[0].find_first_not_of(' ');
  for (const std::string& line : lines) script += line.substr(indent) + "\n";
  return script;
}

// The "run: |" block of the GitHub step `step`.
std::string GitHubScript(const std::string& step) { return RunBlock(ReadmeBlock(kCIHeading, "yaml", 1), step); }

// Replaces every `from` in `text`; false when there is none.
bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), found = true) {
    text.replace(at, from.size(), to);
  }
  return found;
}

// Puts the addresses of the local stack in place of the README's; false
// (with a failure) when one of the README's is missing from `script`. With
// `storeOnly`, only the store's.
bool FillInAddresses(std::string& script, const std::string& service, const PeersProcess& peers,
                     const testsupport::SecureServer& store, const std::string& db, bool storeOnly = false) {
  std::vector<std::pair<std::string, std::string>> addresses = {
      {"mongo.test", store.host},
      {"27017", std::to_string(store.port)},
      {"varden_k6", db},
      {"k6-seeder", store.user},
      {"-mongo-auth-source admin", "-mongo-auth-source " + store.authSource},
  };
  if (!storeOnly) {
    addresses.insert(addresses.end(), {{"https://varden.test", service}, {"http://mailhog.test:8025", peers.mail_url()}});
  }
  for (const auto& [from, to] : addresses) {
    if (!ReplaceAll(script, from, to)) {
      ADD_FAILURE() << from << " not in\n" << script;
      return false;
    }
  }
  return true;
}

// What the examples run against: the test server that requires a login
// (they log in to the store), a database of the test's own on it, and the
// peers with the tenant in that database.
struct Stack {
  explicit Stack(const std::string& name)
      : server(testsupport::LoginServer()),
        db(name + "_" + std::to_string(getpid())),
        peers({"--mongo-uri", server ? server->uri : "", "--mongo-db", db.Name()}) {}
  bool ok() const { return server && peers.ok(); }
  // FillInAddresses with this stack's addresses and `service`.
  bool FillIn(std::string& script, const std::string& service, bool storeOnly = false) const {
    return FillInAddresses(script, service, peers, *server, db.Name(), storeOnly);
  }

  std::optional<testsupport::SecureServer> server;
  testsupport::SecureDatabase db;
  PeersProcess peers;
};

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

  // Runs `script` with `shell` in the work folder, brimwell and k6 on PATH,
  // `extra` in the environment.
  Outcome RunScript(const std::string& shell, const std::string& script, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (const auto& v : BaseEnvironment()) {
      if (v.rfind("PATH=", 0) != 0) env.push_back(v);
    }
    const std::string build = fs::path(BuildBinary("brimwell")).parent_path().string();
    env.push_back("PATH=" + (work_ / "bin").string() + ":" + build + ":/usr/bin:/bin");
    env.push_back("K6_RECORD=" + record());
    env.insert(env.end(), extra.begin(), extra.end());
    return Process::Start({shell, "-c", "cd \"$0\" || exit 1\n" + script, work_.string()}, env)
        ->Wait(milliseconds(90000));
  }

  // The script of the GitLab job `job` with `stack`'s addresses, run with the
  // secrets in files, as "File" variables hand them over.
  Outcome RunGitLabJob(const std::string& job, const Stack& stack) {
    std::string script = GitLabScript(job);
    EXPECT_THAT(script, HasSubstr("brimwell ")) << "README.md has no GitLab job " << job;
    if (!stack.FillIn(script, stack.peers.api_url())) {
      Outcome none;  // no run: never an exit status
      none.timed_out = true;
      return none;
    }
    return RunScript("/bin/sh", script,
                     {"ADMIN_PASSWORD_FILE=" + WriteFile("admin-password", std::string(kPassword) + "\n"),
                      "K6_MONGO_PASSWORD_FILE=" + WriteFile("store-password", stack.server->password)});
  }

  // A file in the work folder holding `content`.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(work_ / name) << content;
    return (work_ / name).string();
  }

  // The report `name` in the work folder, the artifact the examples keep:
  // written, fitting its schema, with the run's status.
  void ExpectReport(const std::string& name, int status) const {
    const std::string path = (work_ / name).string();
    ASSERT_TRUE(fs::exists(path)) << name << " was not written";
    EXPECT_EQ(ReportSchemaProblems(path), "");
    const auto report = nlohmann::json::parse(ReadFile(path), nullptr, false);
    EXPECT_EQ(report["run"]["exit_status"], status) << report.dump();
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
  Stack stack("cli_readme_pipeline");
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const testsupport::SecureServer& store = *stack.server;

  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "healthy service" : "service down");
    std::string script = example;
    ASSERT_TRUE(stack.FillIn(script, healthy ? stack.peers.api_url() : ClosedURL()));

    fs::remove(record());
    Outcome o = RunScript("/bin/sh", script,
                          {std::string("ADMIN_PASSWORD=") + kPassword, "K6_MONGO_PASSWORD=" + store.password});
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
    for (const std::string& stream : {o.out, o.err}) EXPECT_THAT(stream, Not(HasSubstr(store.password)));
    EXPECT_THAT(o.out, Not(HasSubstr("export "))) << "the export lines stay out of the log";
    EXPECT_FALSE(fs::exists(work_ / "ran"));
  }
}

// The values a strict KEY=VALUE reader takes from `file`.
std::vector<std::pair<std::string, std::string>> DotenvEntries(const std::string& file) {
  const std::string text = ReadFile(file);
  testsupport::DotenvRead read = testsupport::ReadDotenvStrictly(text);
  EXPECT_EQ(read.error, "") << text;
  return read.entries;
}

// The GitLab job's script with the secrets in files, as "File" variables
// hand them over; the dotenv report it names is what the later job gets.
TEST_F(ReadmePipelineTest, GitLabJobScriptWritesTheDotenvReport) {
  ASSERT_THAT(ReadmeBlock(kCIHeading, "yaml", 0), HasSubstr("      dotenv: admin.env\n"));
  ASSERT_THAT(ReadmeBlock(kCIHeading, "yaml", 0), HasSubstr("  artifacts:\n    when: always\n    paths:\n"
                                                            "      - brimwell-report.json\n"));
  Stack stack("cli_readme_gitlab");
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const testsupport::SecureServer& store = *stack.server;
  Outcome o = RunGitLabJob("seed-admin", stack);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  ExpectReport("brimwell-report.json", 0);
  EXPECT_THAT(DotenvEntries((work_ / "admin.env").string()),
              ElementsAre(Pair("ADMIN_EMAIL", "k6-admin@example.test"), Pair("ADMIN_PASSWORD", kPassword),
                          Pair("ADMIN_UID", "k610000000"), Pair("ADMIN_TENANT_ID", MatchesRegex("tn_[0-9a-f]{12}"))));
  for (const std::string& stream : {o.out, o.err}) {
    EXPECT_THAT(stream, Not(HasSubstr("secret"))) << "the password stays out of the log";
    EXPECT_THAT(stream, Not(HasSubstr(store.password)));
  }
}

// The GitLab check job's script: it passes on the healthy stack, keeps its
// record, and leaves the service, the result file and the store as they were.
TEST_F(ReadmePipelineTest, GitLabCheckJobPassesAndChangesNothing) {
  ASSERT_THAT(GitLabScript("check-peers"), HasSubstr("brimwell -check ")) << "README.md has no GitLab check job";
  ASSERT_THAT(ReadmeBlock(kCIHeading, "yaml", 0), HasSubstr("  needs: [check-peers]\n"));
  Stack stack("cli_readme_gitlab_check");
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  Outcome o = RunGitLabJob("check-peers", stack);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  ExpectReport("brimwell-check.json", 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile((work_ / "brimwell-check.json").string()))["run"]["check"], true);
  EXPECT_FALSE(fs::exists(work_ / "admin.env"));
  EXPECT_EQ(stack.peers.Stats()["registered"], 0);
  EXPECT_EQ(stack.db.Count("user_roles"), 0);
}

// The GitHub steps' scripts as their default shell runs them, the check
// first: the lines land in $GITHUB_ENV after what was there, no file is
// left behind, and each step's summary says how it went without a secret.
TEST_F(ReadmePipelineTest, GitHubStepsCheckThenAppendToTheEnvironmentFile) {
  std::string check = GitHubScript("Check the load test's peers");
  std::string script = GitHubScript("Prepare the load-test admin");
  ASSERT_THAT(check, HasSubstr("brimwell -check ")) << "README.md has no GitHub check step";
  ASSERT_THAT(script, HasSubstr("brimwell ")) << "README.md has no GitHub step";
  Stack stack("cli_readme_github");
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  const testsupport::SecureServer& store = *stack.server;
  ASSERT_TRUE(stack.FillIn(check, stack.peers.api_url()));
  ASSERT_TRUE(stack.FillIn(script, stack.peers.api_url()));
  fs::create_directories(work_ / "runner-temp");
  const std::string githubEnv = WriteFile("github-env", "EARLIER_STEP=1\n");
  std::vector<std::string> env = {std::string("ADMIN_PASSWORD=") + kPassword, "K6_MONGO_PASSWORD=" + store.password,
                                  "GITHUB_ENV=" + githubEnv, "RUNNER_TEMP=" + (work_ / "runner-temp").string(),
                                  "GITHUB_ACTIONS=true"};
  const std::string checkSummary = WriteFile("check-summary.md", "");
  const std::string runSummary = WriteFile("run-summary.md", "");

  env.push_back("GITHUB_STEP_SUMMARY=" + checkSummary);
  Outcome checked = RunScript("/bin/bash", "set -eo pipefail\n" + check, env);
  ASSERT_EQ(checked.exit_code(), 0) << checked.Describe();
  EXPECT_EQ(stack.peers.Stats()["registered"], 0);
  EXPECT_TRUE(fs::is_empty(work_ / "runner-temp"));
  EXPECT_THAT(ReadFile(checkSummary), ::testing::StartsWith("### brimwell -check: passed\n"));

  env.back() = "GITHUB_STEP_SUMMARY=" + runSummary;
  Outcome o = RunScript("/bin/bash", "set -eo pipefail\n" + script, env);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(ReadFile(runSummary), HasSubstr("| k6-admin@example.test | k610000000 | confirmed |"));
  for (const std::string& text : {ReadFile(checkSummary), ReadFile(runSummary)}) {
    EXPECT_THAT(text, Not(HasSubstr("secret")));
    EXPECT_THAT(text, Not(HasSubstr(store.password)));
  }
  ExpectReport("brimwell-report.json", 0);
  EXPECT_THAT(ReadmeBlock(kCIHeading, "yaml", 1), HasSubstr("  if: always()\n  with:\n    name: brimwell-report\n"
                                                            "    path: brimwell-report.json\n"))
      << "the step after it keeps the report";
  EXPECT_THAT(DotenvEntries(githubEnv),
              ElementsAre(Pair("EARLIER_STEP", "1"), Pair("ADMIN_EMAIL", "k6-admin@example.test"),
                          Pair("ADMIN_PASSWORD", kPassword), Pair("ADMIN_UID", "k610000000"),
                          Pair("ADMIN_TENANT_ID", MatchesRegex("tn_[0-9a-f]{12}"))));
  EXPECT_TRUE(fs::is_empty(work_ / "runner-temp"));
  for (const std::string& stream : {o.out, o.err}) {
    EXPECT_THAT(stream, Not(HasSubstr("secret"))) << "the password stays out of the log";
    EXPECT_THAT(stream, Not(HasSubstr(store.password)));
  }
}

// The kept pool's CI steps as printed: the seeding step, the same step on
// the next day (it reuses the pool: nothing is registered), and the
// teardown, which takes every grant back without asking the service.
TEST_F(ReadmePipelineTest, TheKeptPoolIsSeededReusedAndRevokedAsPrinted) {
  const std::string yaml = ReadmeBlock("Keeping accounts across runs", "yaml");
  std::string seed = RunBlock(yaml, "Prepare the load-test admins");
  std::string revoke = RunBlock(yaml, "Take the grants back");
  ASSERT_THAT(seed, HasSubstr("-accounts ")) << "README.md has no seeding step for a kept pool";
  ASSERT_THAT(revoke, HasSubstr("-revoke")) << "README.md has no teardown step for a kept pool";
  Stack stack("cli_readme_pool");
  ASSERT_TRUE(stack.ok()) << stack.peers.Log();
  ASSERT_TRUE(stack.FillIn(seed, stack.peers.api_url()));
  ASSERT_TRUE(stack.FillIn(revoke, "", /*storeOnly=*/true));
  fs::create_directories(work_ / "runner-temp");
  const std::vector<std::string> env = {std::string("ADMIN_PASSWORD=") + kPassword,
                                        "K6_MONGO_PASSWORD=" + stack.server->password,
                                        "RUNNER_TEMP=" + (work_ / "runner-temp").string()};
  for (int day = 1; day <= 2; ++day) {
    SCOPED_TRACE(day);
    Outcome o = RunScript("/bin/bash", "set -eo pipefail\n" + seed, env);
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    const auto admins = nlohmann::json::parse(ReadFile((work_ / "runner-temp" / "admins.json").string()), nullptr, false);
    ASSERT_TRUE(admins.is_array());
    EXPECT_EQ(admins.size(), 200u);
    EXPECT_EQ(stack.peers.Stats()["registered"], 200) << "the second day reuses the pool";
    o = RunScript("/bin/bash", "set -eo pipefail\n" + revoke, {"K6_MONGO_PASSWORD=" + stack.server->password});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_THAT(o.err, HasSubstr("[brimwell] revoke: removed 200 tenant_admin grants of the 200 accounts"));
  }
}

// The many-accounts command as printed, then what the k6 script beside it
// reads: the file it opens is the one written, an array with an object per
// account that holds every property the script takes. (k6 itself is not run.)
TEST_F(ReadmePipelineTest, TheK6ScriptFindsEveryAccountInTheFileTheCommandWrites) {
  const char kHeading[] = "Many accounts for one load test";
  std::string command = ReadmeBlock(kHeading, "sh");
  const std::string k6 = ReadmeBlock(kHeading, "js");
  ASSERT_THAT(command, HasSubstr("brimwell -count ")) << "README.md has no many-accounts command";
  ASSERT_THAT(k6, HasSubstr("SharedArray")) << "README.md has no k6 script for many accounts";
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  PeersProcess peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  const testsupport::StoreAddress store = testsupport::SharedStore();
  // Where the store is: options that the command leaves to their defaults.
  ASSERT_TRUE(ReplaceAll(command, "brimwell ",
                         "brimwell -mongo-host " + store.host + " -mongo-port " + std::to_string(store.port) +
                             " -mongo-db " + db.Name() + " "));
  Outcome o = RunScript("/bin/sh", command,
                        {"BASE_URL=" + peers.api_url(), "MAILHOG_URL=" + peers.mail_url(), "ADMIN_PASSWORD=Pw-12345"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();

  std::smatch opened;
  ASSERT_TRUE(std::regex_search(k6, opened, std::regex(R"(open\('([^']+)'\))"))) << k6;
  const auto admins = nlohmann::json::parse(ReadFile((work_ / opened[1].str()).string()), nullptr, false);
  ASSERT_TRUE(admins.is_array()) << "the script's file is not the command's array";
  EXPECT_EQ(admins.size(), 200u);
  std::set<std::string> taken;
  const std::regex property(R"(admin\.([A-Z_]+))");
  for (auto it = std::sregex_iterator(k6.begin(), k6.end(), property); it != std::sregex_iterator(); ++it) {
    taken.insert((*it)[1].str());
  }
  EXPECT_THAT(taken, ::testing::Contains("ADMIN_EMAIL"));
  for (const auto& admin : admins) {
    for (const std::string& key : taken) {
      EXPECT_TRUE(admin.contains(key) && admin[key].is_string() && !admin[key].get<std::string>().empty())
          << key << " in " << admin.dump();
    }
  }
}

// The anchor a heading's title gets where the README is shown: lower case,
// blanks as hyphens, punctuation dropped (letters beyond ASCII are kept).
std::string Anchor(const std::string& title) {
  std::string anchor;
  for (const unsigned char c : title) {
    if (c == ' ') {
      anchor += '-';
    } else if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      anchor += static_cast<char>(std::tolower(c));
    }
  }
  return anchor;
}

TEST(ReadmeTest, EveryLinkToASectionNamesOneHeadingOfIt) {
  const std::string readme = ReadFile(fs::path(BRIMWELL_SOURCE_ROOT) / "README.md");
  std::map<std::string, int> anchors;
  std::istringstream in(readme);
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) inBlock = !inBlock;
    const size_t hashes = line.find_first_not_of('#');
    if (inBlock || hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') continue;
    ++anchors[Anchor(line.substr(hashes + 1))];
  }
  for (const auto& [anchor, count] : anchors) EXPECT_EQ(count, 1) << "headings that share #" << anchor;

  const std::regex link(R"(\]\(#([^)]+)\))");
  int links = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), link); it != std::sregex_iterator(); ++it, ++links) {
    EXPECT_TRUE(anchors.count((*it)[1].str())) << "a link to #" << (*it)[1].str() << ", which no heading has";
  }
  EXPECT_GT(links, 0) << "README.md links to none of its sections";
}

}  // namespace
}  // namespace brimwell::cli_test
