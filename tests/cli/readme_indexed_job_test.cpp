// The README's Indexed Job that fills one pool in the store: its manifest
// parses, is the Indexed Job the text says, retries a failed pod but not a
// run that ended with status 2, and runs a command that the built brimwell
// accepts, on a pool in the store, without writing a Secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/kube_server.hpp"
#include "tests/cli/readme_sections.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kHeading[] = "An Indexed Job filling one pool";

std::string Text(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

std::vector<std::string> Texts(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n && n.IsSequence()) {
    for (const YAML::Node& item : n) out.push_back(Text(item));
  }
  return out;
}

TEST(ReadmeIndexedJobTest, ThePodsRunOneCommandOnOnePoolAndARetryIsSafe) {
  const std::string yaml = ReadmeBlock(kHeading, "yaml");
  ASSERT_FALSE(yaml.empty()) << "README.md has no manifest under \"" << kHeading << "\"";
  YAML::Node job;
  try {
    job = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    FAIL() << "the manifest does not parse: " << e.what();
  }
  EXPECT_EQ(Text(job["apiVersion"]), "batch/v1");
  EXPECT_EQ(Text(job["kind"]), "Job");
  const YAML::Node spec = job["spec"];
  EXPECT_EQ(Text(spec["completionMode"]), "Indexed");
  EXPECT_EQ(Text(spec["parallelism"]), Text(spec["completions"])) << "every pod at once";
  EXPECT_GT(spec["backoffLimitPerIndex"].as<int>(0), 0) << "a failed pod is retried";
  const YAML::Node rule = spec["podFailurePolicy"]["rules"][0];
  EXPECT_EQ(Text(rule["action"]), "FailIndex");
  EXPECT_EQ(Text(rule["onExitCodes"]["operator"]), "In");
  EXPECT_EQ(Texts(rule["onExitCodes"]["values"]), std::vector<std::string>{"2"}) << "status 2 is not retried";
  const YAML::Node pod = spec["template"]["spec"];
  EXPECT_EQ(Text(pod["restartPolicy"]), "Never") << "a pod failure policy needs it";
  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node brimwell = pod["containers"][0];
  EXPECT_EQ(Text(rule["onExitCodes"]["containerName"]), Text(brimwell["name"]));

  // The command: accepted by the built brimwell's parser, on a pool in the
  // store, with no Secret written by the pods.
  const std::vector<std::string> script = Texts(brimwell["args"]);
  ASSERT_EQ(script.size(), 1u);
  const std::string line = script[0] + " ";
  EXPECT_THAT(line, HasSubstr("-accounts store:load "));
  EXPECT_THAT(line, Not(HasSubstr("k8s-secret")));
  // The words after "exec brimwell", as the shell splits them (single quotes only).
  const size_t at = line.find("exec brimwell ");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> args;
  std::istringstream words(line.substr(at + 14));
  for (std::string w; words >> w;) {
    w.erase(std::remove(w.begin(), w.end(), '\''), w.end());
    args.push_back(w);
  }
  // The result goes to a folder of the test's own.
  ScratchDir scratch;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-output-file") args[i + 1] = scratch / "admins.json";
  }
  // -revoke against a closed store: the parser and the option checks pass, and
  // the run ends at the store, not at its options (status 2 with the usage).
  args.push_back("-revoke");
  args.push_back("-mongo-host");
  args.push_back("127.0.0.1");
  args.push_back("-mongo-port");
  args.push_back("1");
  const Outcome o = RunBrimwell(args, {}, milliseconds(60000));
  EXPECT_THAT(o.err, Not(HasSubstr("Usage of brimwell"))) << o.Describe();
  EXPECT_THAT(o.err, HasSubstr("accounts pool: ")) << o.Describe();
}

// The real API server takes the Job as written, in a namespace that
// enforces the restricted pod security standard, and refuses it once its
// pods may restart in place, which a pod failure policy cannot have.
TEST(ReadmeIndexedJobTest, TheAPIServerTakesTheJob) {
  KubeServer kube;
  if (!kube.unavailable().empty()) GTEST_SKIP() << kube.unavailable();
  const std::string yaml = ReadmeBlock(kHeading, "yaml");
  ASSERT_FALSE(yaml.empty());
  const std::string ns = UniqueName("brimwell-indexed");
  ASSERT_TRUE(kube.CreateNamespace(ns, {"pod-security.kubernetes.io/enforce=restricted"}));
  ScratchDir dir;
  YAML::Node job = YAML::Load(yaml);
  std::ofstream(dir / "job.yaml") << yaml;
  Outcome o = kube.Kubectl({"-n", ns, "create", "--dry-run=server", "-f", dir / "job.yaml"});
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_THAT(o.err, Not(HasSubstr("violate PodSecurity"))) << o.Describe();
  // A pod failure policy needs restartPolicy Never: the API server says so.
  job["spec"]["podFailurePolicy"]["rules"][0]["action"] = "Ignore";
  job["spec"]["template"]["spec"]["restartPolicy"] = "OnFailure";
  YAML::Emitter out;
  out << job;
  std::ofstream(dir / "bad.yaml") << out.c_str() << "\n";
  o = kube.Kubectl({"-n", ns, "create", "--dry-run=server", "-f", dir / "bad.yaml"});
  EXPECT_NE(o.exit_code(), 0) << "a pod failure policy with restartPolicy OnFailure is refused";
}

}  // namespace
}  // namespace brimwell::cli_test
