// The README's Kubernetes section as a user copies it: every manifest parses
// as the kind it says, the names agree across them (the Secret brimwell
// writes is the one the runners read, the volumes the containers mount, the
// service account and its role, the input secret's keys, the file the k6
// script opens), and the Job's brimwell command, run as printed but for the
// addresses and as a dry run, writes that Secret into a folder as open as an
// emptyDir.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/readme_sections.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

const char kHeading[] = "On Kubernetes";

std::string Text(const YAML::Node& node) { return node && node.IsScalar() ? node.as<std::string>() : ""; }

// The scalars of a sequence node; empty for anything else.
std::vector<std::string> Texts(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node || !node.IsSequence()) return out;
  for (const YAML::Node& item : node) out.push_back(Text(item));
  return out;
}

// The items of a sequence node that is there, else none.
std::vector<YAML::Node> Items(const YAML::Node& node) {
  std::vector<YAML::Node> out;
  if (node && node.IsSequence()) {
    for (const YAML::Node& item : node) out.push_back(item);
  }
  return out;
}

// The word after `flag` among the blank-separated words of `command`.
std::string WordAfter(const std::string& command, const std::string& flag) {
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    if (word == flag && words >> word) return word;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The name that -k8s-secret-name takes when not given, from the usage listing.
std::string DefaultSecretName() {
  Outcome help = Process::Start({BuildBinary("brimwell"), "-h"}, BaseEnvironment())->Wait(milliseconds(10000));
  std::smatch m;
  std::regex_search(help.err, m, std::regex("-k8s-secret-name string\\n[^\\n]*\\(default \"([^\"]+)\"\\)"));
  return m.empty() ? "" : m[1].str();
}

// The section's manifests, and what the checks below need from them.
struct Manifests {
  std::vector<YAML::Node> docs;
  std::string sh, js;  // the section's shell lines and k6 script, each block after the other

  std::vector<YAML::Node> OfKind(const std::string& kind) const {
    std::vector<YAML::Node> out;
    for (const YAML::Node& doc : docs) {
      if (Text(doc["kind"]) == kind) out.push_back(doc);
    }
    return out;
  }
  // The Job's pod, and its containers by role.
  YAML::Node Pod() const {
    const auto jobs = OfKind("Job");
    return jobs.size() == 1 ? YAML::Node(jobs[0]["spec"]["template"]["spec"]) : YAML::Node();
  }
  YAML::Node Brimwell() const {
    const auto init = Items(Pod()["initContainers"]);
    return init.empty() ? YAML::Node() : init[0];
  }
  YAML::Node Applier() const {
    for (const YAML::Node& c : Items(Pod()["containers"])) {
      if (Joined(Texts(c["command"])).find("kubectl apply") != std::string::npos) return c;
    }
    return YAML::Node();
  }
  // The brimwell command line that the init container runs.
  std::string Command() const {
    YAML::Node c = Brimwell();
    return c ? Joined(Texts(c["command"])) + " " + Joined(Texts(c["args"])) : "";
  }
};

Manifests ReadManifests() {
  Manifests m;
  auto blocks = ReadmeSectionBlocks(kHeading);
  for (const std::string& yaml : blocks["yaml"]) {
    try {
      for (const YAML::Node& doc : YAML::LoadAll(yaml)) m.docs.push_back(doc);
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << "a manifest that does not parse: " << e.what() << "\n" << yaml;
    }
  }
  for (const std::string& sh : blocks["sh"]) m.sh += sh;
  for (const std::string& js : blocks["js"]) m.js += js;
  return m;
}

// The mount of a container whose folder holds `path`; null when none.
YAML::Node MountHolding(const YAML::Node& container, const std::string& path) {
  for (const YAML::Node& mount : Items(container["volumeMounts"])) {
    if (path.rfind(Text(mount["mountPath"]) + "/", 0) == 0) return mount;
  }
  return YAML::Node();
}

std::string VolumeHolding(const YAML::Node& container, const std::string& path) {
  YAML::Node mount = MountHolding(container, path);
  return mount ? Text(mount["name"]) : "";
}

// The brimwell container's variables that name a file (NAME_FILE).
std::vector<YAML::Node> FileVariables(const Manifests& m) {
  std::vector<YAML::Node> out;
  for (const YAML::Node& env : Items(m.Brimwell()["env"])) {
    const std::string name = Text(env["name"]);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_FILE") == 0) out.push_back(env);
  }
  return out;
}

TEST(ReadmeKubernetesTest, ManifestsAreTheKindsTheySayAndAgreeWithEachOther) {
  const Manifests m = ReadManifests();
  ASSERT_FALSE(m.docs.empty()) << "README.md has no manifests under \"" << kHeading << "\"";
  const std::map<std::string, std::string> apiVersions = {
      {"ServiceAccount", "v1"},     {"Role", "rbac.authorization.k8s.io/v1"},
      {"Secret", "v1"},             {"RoleBinding", "rbac.authorization.k8s.io/v1"},
      {"Job", "batch/v1"},          {"TestRun", "k6.io/v1alpha1"},
  };
  for (const YAML::Node& doc : m.docs) {
    const std::string kind = Text(doc["kind"]);
    ASSERT_TRUE(apiVersions.count(kind)) << "unexpected kind \"" << kind << "\"";
    EXPECT_EQ(Text(doc["apiVersion"]), apiVersions.at(kind)) << kind;
    EXPECT_FALSE(Text(doc["metadata"]["name"]).empty()) << kind << " without a name";
  }
  ASSERT_EQ(m.OfKind("Job").size(), 1u);

  // The Secret: brimwell's default name, written where the second container applies it from.
  const std::string command = m.Command();
  ASSERT_THAT(command, HasSubstr("-output k8s-secret")) << "the Job's init container runs no brimwell";
  const std::string secret = DefaultSecretName();
  ASSERT_EQ(secret, "brimwell-admins");
  EXPECT_EQ(WordAfter(command, "-k8s-secret-name"), "") << "the README names the default";
  const std::string file = WordAfter(command, "-output-file");
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(m.Applier()) << "no container of the Job runs kubectl apply";
  const std::vector<std::string> apply = Texts(m.Applier()["command"]);
  EXPECT_THAT(apply, Contains("--server-side")) << "a Secret of many accounts is too large for a client-side apply";
  EXPECT_EQ(WordAfter(Joined(apply), "-f"), file);
  const std::string volume = VolumeHolding(m.Brimwell(), file);
  EXPECT_FALSE(volume.empty()) << file << " is on no volume of the brimwell container";
  EXPECT_EQ(VolumeHolding(m.Applier(), file), volume);
  std::set<std::string> volumes;
  for (const YAML::Node& v : Items(m.Pod()["volumes"])) volumes.insert(Text(v["name"]));
  for (const YAML::Node& c : {m.Brimwell(), m.Applier()}) {
    for (const YAML::Node& mount : Items(c["volumeMounts"])) EXPECT_TRUE(volumes.count(Text(mount["name"])));
  }

  // The inputs: each file the brimwell container reads is a key of a
  // secret volume, which the section's commands make.
  std::map<std::string, std::string> secretOfVolume;
  for (const YAML::Node& v : Items(m.Pod()["volumes"])) {
    if (v["secret"]) secretOfVolume[Text(v["name"])] = Text(v["secret"]["secretName"]);
  }
  const std::vector<YAML::Node> inputs = FileVariables(m);
  EXPECT_THAT(inputs, Contains(::testing::Truly([](const YAML::Node& env) {
                return Text(env["name"]) == "ADMIN_PASSWORD_FILE";
              })));
  for (const YAML::Node& env : inputs) {
    SCOPED_TRACE(Text(env["name"]));
    const std::string path = Text(env["value"]);
    const YAML::Node mount = MountHolding(m.Brimwell(), path);
    ASSERT_TRUE(mount) << path << " is on no volume";
    const std::string secretName = secretOfVolume[Text(mount["name"])];
    ASSERT_FALSE(secretName.empty()) << path << " is on no secret volume";
    EXPECT_THAT(m.sh, HasSubstr("kubectl create secret generic " + secretName + " "));
    const std::string key = path.substr(Text(mount["mountPath"]).size() + 1);
    EXPECT_THAT(m.sh, HasSubstr("--from-file=" + key + "="));
  }

  // The service account may patch the Secret and create it.
  const std::string account = Text(m.Pod()["serviceAccountName"]);
  ASSERT_EQ(m.OfKind("ServiceAccount").size(), 1u);
  EXPECT_EQ(Text(m.OfKind("ServiceAccount")[0]["metadata"]["name"]), account);
  ASSERT_EQ(m.OfKind("RoleBinding").size(), 1u);
  const YAML::Node binding = m.OfKind("RoleBinding")[0];
  ASSERT_EQ(Items(binding["subjects"]).size(), 1u);
  EXPECT_EQ(Text(binding["subjects"][0]["kind"]), "ServiceAccount");
  EXPECT_EQ(Text(binding["subjects"][0]["name"]), account);
  ASSERT_EQ(m.OfKind("Role").size(), 1u);
  EXPECT_EQ(Text(binding["roleRef"]["kind"]), "Role");
  EXPECT_EQ(Text(binding["roleRef"]["name"]), Text(m.OfKind("Role")[0]["metadata"]["name"]));
  bool patches = false, creates = false;
  for (const YAML::Node& rule : Items(m.OfKind("Role")[0]["rules"])) {
    if (Texts(rule["resources"]) != std::vector<std::string>{"secrets"}) continue;
    const std::vector<std::string> verbs = Texts(rule["verbs"]), names = Texts(rule["resourceNames"]);
    const bool named = std::find(names.begin(), names.end(), secret) != names.end();
    patches = patches || (named && std::find(verbs.begin(), verbs.end(), "patch") != verbs.end());
    creates = creates || std::find(verbs.begin(), verbs.end(), "create") != verbs.end();
  }
  EXPECT_TRUE(patches) << "the role does not let the Job patch " << secret;
  EXPECT_TRUE(creates) << "the role does not let the Job create the Secret";

  // The runners: one TestRun takes the Secret as variables, one mounts its
  // file where the script opens it; both run the script the section stores.
  const auto runs = m.OfKind("TestRun");
  ASSERT_EQ(runs.size(), 2u);
  std::smatch opened;
  ASSERT_TRUE(std::regex_search(m.js, opened, std::regex(R"(open\('([^']+)'\))"))) << m.js;
  EXPECT_THAT(m.js, HasSubstr("new SharedArray("));
  bool asVariables = false, asFile = false;
  for (const YAML::Node& run : runs) {
    const YAML::Node script = run["spec"]["script"]["configMap"];
    EXPECT_THAT(m.sh, HasSubstr("kubectl create configmap " + Text(script["name"]) + " --from-file=" +
                                Text(script["file"]) + " "));
    const YAML::Node runner = run["spec"]["runner"];
    for (const YAML::Node& from : Items(runner["envFrom"])) {
      asVariables = asVariables || Text(from["secretRef"]["name"]) == secret;
    }
    for (const YAML::Node& v : Items(runner["volumes"])) {
      if (Text(v["secret"]["secretName"]) != secret) continue;
      std::string path = "admins.json";
      for (const YAML::Node& item : Items(v["secret"]["items"])) {
        if (Text(item["key"]) == "admins.json") path = Text(item["path"]);
      }
      for (const YAML::Node& mount : Items(runner["volumeMounts"])) {
        if (Text(mount["name"]) != Text(v["name"])) continue;
        EXPECT_EQ(Text(mount["mountPath"]) + "/" + path, opened[1].str()) << "the script opens another file";
        asFile = true;
      }
    }
  }
  EXPECT_TRUE(asVariables) << "no TestRun takes " << secret << " through envFrom";
  EXPECT_TRUE(asFile) << "no TestRun mounts " << secret << "'s admins.json";
}

TEST(ReadmeKubernetesTest, TheJobsCommandWritesTheSecretTheRunnersRead) {
  const Manifests m = ReadManifests();
  std::string command = Joined(Texts(m.Brimwell()["args"]));
  const std::string file = WordAfter(command, "-output-file");
  const std::string mount = file.substr(0, file.find('/', 1));
  ASSERT_FALSE(mount.empty()) << "README.md has no Job that runs brimwell";
  ASSERT_EQ(Texts(m.Brimwell()["command"]), (std::vector<std::string>{"/bin/sh", "-c"}));

  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ScratchDir dir;
  const std::string emptyDir = dir / "volume";
  fs::create_directory(emptyDir);
  fs::permissions(emptyDir, fs::perms::all);  // as Kubernetes makes an emptyDir: 0777, no sticky bit
  // The inputs as files, each ended by a newline as a file of a Secret made
  // from files may be.
  const std::string build = fs::path(BuildBinary("brimwell")).parent_path().string();
  std::vector<std::string> env = {"PATH=" + build + ":/usr/bin:/bin"};
  for (const YAML::Node& variable : FileVariables(m)) {
    const std::string name = Text(variable["name"]);
    const std::string input = dir / name;
    std::ofstream(input) << (name == "ADMIN_PASSWORD_FILE" ? "Pw-12345\n" : "unused-in-a-dry-run\n");
    env.push_back(name + "=" + input);
  }
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"https://varden.test", peers.api_url()}, {"http://mailhog.test:8025", peers.mail_url()},
           {mount + "/", emptyDir + "/"}}) {
    bool found = false;
    for (size_t at = 0; (at = command.find(from, at)) != std::string::npos; at += to.size(), found = true) {
      command.replace(at, from.size(), to);
    }
    ASSERT_TRUE(found) << from << " not in " << command;
  }
  Outcome o =
      Process::Start({"/bin/sh", "-c", command + " -dry-run"}, BaseEnvironment(env))->Wait(milliseconds(120000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();

  const std::string written = emptyDir + file.substr(mount.size());
  const auto doc = nlohmann::json::parse(ReadFile(written), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << written;
  EXPECT_EQ(doc["kind"], "Secret");
  for (const YAML::Node& run : m.OfKind("TestRun")) {
    for (const YAML::Node& v : Items(run["spec"]["runner"]["volumes"])) {
      EXPECT_EQ(doc["metadata"]["name"], Text(v["secret"]["secretName"]));
    }
  }
  const auto admins = nlohmann::json::parse(doc["stringData"]["admins.json"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(admins.is_array());
  EXPECT_EQ(std::to_string(admins.size()), WordAfter(command, "-count"));
  EXPECT_EQ(admins[0]["ADMIN_PASSWORD"], "Pw-12345");
}

}  // namespace
}  // namespace brimwell::cli_test
