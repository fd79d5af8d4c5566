// The README's Kubernetes section as a user copies it: every manifest parses
// as the kind it says, the names agree across them (the Secret brimwell
// writes is the one the runners read, the volumes the containers mount, the
// service account and its role, the input secret's keys, the file the k6
// script opens), and the Job's brimwell command, run as printed but for the
// addresses and as a dry run, writes that Secret into a folder as open as an
// emptyDir.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/library/text/base64.hpp"
#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/kube_server.hpp"
#include "tests/cli/readme_sections.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

const char kHeading[] = "On Kubernetes";
const char kIndexedJobHeading[] = "An Indexed Job filling one pool";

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
  // The Indexed Job's walkthrough has a test of its own.
  auto indexed = ReadmeSectionBlocks(kIndexedJobHeading);
  for (const std::string& yaml : blocks["yaml"]) {
    if (std::find(indexed["yaml"].begin(), indexed["yaml"].end(), yaml) != indexed["yaml"].end()) continue;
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

  // The service account may create and patch the Secret, and create no other.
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
    EXPECT_FALSE(names.empty()) << "a rule on Secrets of any name";
    const bool named = std::find(names.begin(), names.end(), secret) != names.end();
    patches = patches || (named && std::find(verbs.begin(), verbs.end(), "patch") != verbs.end());
    creates = creates || (named && std::find(verbs.begin(), verbs.end(), "create") != verbs.end());
  }
  EXPECT_TRUE(patches) << "the role does not let the Job patch " << secret;
  EXPECT_TRUE(creates) << "the role does not let the Job create " << secret;

  // The runners: one TestRun takes the Secret as variables, one mounts its
  // parts in the folder the script reads; both run the script the section
  // stores.
  const auto runs = m.OfKind("TestRun");
  ASSERT_EQ(runs.size(), 2u);
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(m.js, folder, std::regex(R"(const dir = '([^']+)';)"))) << m.js;
  EXPECT_THAT(m.js, HasSubstr("open(`${dir}/parts.json`)"));
  EXPECT_THAT(m.js, HasSubstr("new SharedArray("));
  bool asVariables = false, asFiles = false;
  for (const YAML::Node& run : runs) {
    const YAML::Node script = run["spec"]["script"]["configMap"];
    EXPECT_THAT(m.sh, HasSubstr("kubectl create configmap " + Text(script["name"]) + " --from-file=" +
                                Text(script["file"]) + " "));
    const YAML::Node runner = run["spec"]["runner"];
    for (const YAML::Node& from : Items(runner["envFrom"])) {
      asVariables = asVariables || Text(from["secretRef"]["name"]) == secret;
    }
    for (const YAML::Node& v : Items(runner["volumes"])) {
      const std::vector<YAML::Node> sources = Items(v["projected"]["sources"]);
      if (sources.empty() || Text(sources[0]["secret"]["name"]) != secret) continue;
      // Every key of every part, under its own name: the first Secret whole,
      // the others as its parts, each optional.
      for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(i);
        const YAML::Node part = sources[i]["secret"];
        EXPECT_EQ(Text(part["name"]), i == 0 ? secret : secret + "-" + std::to_string(i));
        EXPECT_FALSE(part["items"]) << "a part's keys are all mounted";
        EXPECT_EQ(Text(part["optional"]), i == 0 ? "" : "true");
      }
      for (const YAML::Node& mount : Items(runner["volumeMounts"])) {
        if (Text(mount["name"]) != Text(v["name"])) continue;
        EXPECT_EQ(Text(mount["mountPath"]), folder[1].str()) << "the script reads another folder";
        asFiles = true;
      }
    }
  }
  EXPECT_TRUE(asVariables) << "no TestRun takes " << secret << " through envFrom";
  EXPECT_TRUE(asFiles) << "no TestRun mounts " << secret << "'s files";
}

// The Job's brimwell command, run as printed but for the addresses and as
// a dry run, with a folder as open as an emptyDir for its result; `*written`
// is where the Secret then is, `*count` the accounts it asks for.
void RunJobsCommand(const Manifests& m, const ScratchDir& dir, std::string* written, std::string* count) {
  std::string command = Joined(Texts(m.Brimwell()["args"]));
  const std::string file = WordAfter(command, "-output-file");
  const std::string mount = file.substr(0, file.find('/', 1));
  ASSERT_FALSE(mount.empty()) << "README.md has no Job that runs brimwell";
  ASSERT_EQ(Texts(m.Brimwell()["command"]), (std::vector<std::string>{"/bin/sh", "-c"}));
  *count = WordAfter(command, "-count");

  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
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
  *written = emptyDir + file.substr(mount.size());
}

TEST(ReadmeKubernetesTest, TheJobsCommandWritesTheSecretTheRunnersRead) {
  const Manifests m = ReadManifests();
  ScratchDir dir;
  std::string written, count;
  ASSERT_NO_FATAL_FAILURE(RunJobsCommand(m, dir, &written, &count));
  const auto doc = nlohmann::json::parse(ReadFile(written), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << written;
  EXPECT_EQ(doc["kind"], "Secret");
  for (const YAML::Node& run : m.OfKind("TestRun")) {
    for (const YAML::Node& v : Items(run["spec"]["runner"]["volumes"])) {
      EXPECT_EQ(doc["metadata"]["name"], Text(v["projected"]["sources"][0]["secret"]["name"]));
    }
  }
  const auto admins = nlohmann::json::parse(text::DecodeBase64(doc["data"]["admins.json"].get<std::string>()),
                                            nullptr, false);
  ASSERT_TRUE(admins.is_array());
  EXPECT_EQ(std::to_string(admins.size()), count);
  EXPECT_EQ(admins[0]["ADMIN_PASSWORD"], "Pw-12345");
}

// The program `name` on the usual folders of PATH; empty when none has it.
std::string Program(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The runners' script as k6 would run it, under Node.js with stand-ins for
// k6's modules, on the files of a result of two Secrets as one projected
// volume mounts them: it reads every part, and a test with more virtual
// users than accounts stops at once, before any user runs.
TEST(ReadmeKubernetesTest, TheRunnersScriptReadsEveryPartAndGivesNoAccountTwice) {
  const std::string node = Program("node");
  if (node.empty()) GTEST_SKIP() << "no node on PATH to run the k6 script with; install Debian's nodejs";
  const std::string js = ReadmeBlock("The TestRun's runners", "js");
  std::smatch vus;
  ASSERT_TRUE(std::regex_search(js, vus, std::regex(R"(vus: (\d+),)"))) << js;
  const std::string count = vus[1].str();

  // As many accounts as users, with a password long enough for two Secrets.
  ScratchDir dir;
  const std::string password(6000, 'p');
  for (const std::string format : {"json", "k8s-secret"}) {
    PeersProcess peers;
    ASSERT_TRUE(peers.ok()) << peers.Log();
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    args.insert(args.end(), {"-dry-run", "-count", count, "-parallel", "1", "-password", password, "-output",
                             format, "-output-file", dir / format});
    Outcome o = RunBrimwell(args, {}, milliseconds(120000));
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  }
  const auto list = nlohmann::json::parse(ReadFile(dir / "k8s-secret"));
  ASSERT_EQ(list["kind"], "List");
  ASSERT_EQ(list["items"].size(), 2u);
  const std::string mounted = dir / "mounted";
  fs::create_directory(mounted);
  for (const auto& secret : list["items"]) {
    for (const auto& item : secret["data"].items()) {
      std::ofstream(mounted + "/" + item.key()) << text::DecodeBase64(item.value().get<std::string>());
    }
  }

  std::string script = Replaced(js, "'/etc/brimwell'", "'" + mounted + "'");
  for (size_t at; (at = script.find("import ")) != std::string::npos;) script.erase(at, script.find('\n', at) - at);
  script = Replaced(script, "export const options", "const options");
  script = Replaced(script, "export default function", "function iteration");
  const std::string standIns = R"(
const open = (path) => require('fs').readFileSync(path, 'utf8');
class SharedArray { constructor(name, make) { return make(); } }
class Aborted extends Error {}
const exec = { vu: { idInTest: 0 }, test: { abort(why) { throw new Aborted(why); } } };
)";
  const std::string run = R"(
const aborted = [];
for (let id = 1; id <= options.vus + 1; ++id) {
  exec.vu.idInTest = id;
  try { iteration(); } catch (e) { if (!(e instanceof Aborted)) throw e; aborted.push(e.message); }
}
console.log(JSON.stringify({ admins: Array.from(admins), aborted }));
)";
  const std::string asWritten = dir / "as-written.js", tooMany = dir / "too-many.js";
  std::ofstream(asWritten) << standIns << script << run;
  std::ofstream(tooMany) << standIns << Replaced(script, "vus: " + count + ",", "vus: " + count + "1,") << run;

  Outcome o = Process::Start({node, asWritten}, BaseEnvironment())->Wait(milliseconds(60000));
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const auto out = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << o.out;
  EXPECT_EQ(out["admins"], nlohmann::json::parse(ReadFile(dir / "json"))) << "the parts make up the accounts";
  EXPECT_EQ(out["aborted"], nlohmann::json({"virtual user " + std::to_string(std::stoi(count) + 1) +
                                             " has no account of its own (" + count + " accounts)"}));

  o = Process::Start({node, tooMany}, BaseEnvironment())->Wait(milliseconds(60000));
  EXPECT_NE(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(o.out, "") << "no user ran";
  EXPECT_THAT(o.err, HasSubstr(count + "1 virtual users but " + count + " accounts: run brimwell with -count " +
                               count + "1"));
}

// The section's block in `language` that holds `part`; empty when none does.
std::string BlockWith(const std::string& language, const std::string& part) {
  const std::vector<std::string> blocks = ReadmeSectionBlocks(kHeading)[language];
  for (const std::string& block : blocks) {
    if (block.find(part) != std::string::npos) return block;
  }
  return "";
}

// The README's manifests on a real API server, as its admin applies them:
// the service account may write the Job's Secret and create no other, and
// the Job's own apply of its result goes through as that account.
TEST(ReadmeKubernetesServerTest, TheServiceAccountWritesItsSecretAndCreatesNoOther) {
  KubeServer kube;
  if (!kube.unavailable().empty()) GTEST_SKIP() << kube.unavailable();
  const Manifests m = ReadManifests();
  ScratchDir dir;
  std::ofstream(dir / "brimwell-job.yaml") << BlockWith("yaml", "kind: Job");
  Outcome o = kube.Kubectl({"apply", "-f", dir / "brimwell-job.yaml"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string as = "--as=system:serviceaccount:" + kube.ns() + ":" + Text(m.Pod()["serviceAccountName"]);
  const struct {
    std::string verb, resource;
    bool allowed;
  } cases[] = {
      {"create", "secrets/brimwell-admins", true}, {"patch", "secrets/brimwell-admins", true},
      {"get", "secrets/brimwell-admins", true},    {"delete", "secrets/brimwell-admins", false},
      {"create", "secrets", false},                {"create", "secrets/brimwell-inputs", false},
      {"patch", "secrets/brimwell-inputs", false}, {"get", "secrets/brimwell-inputs", false},
      {"list", "secrets", false},                  {"create", "secrets/default-token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.resource);
    o = kube.Kubectl({"auth", "can-i", c.verb, c.resource, as});
    EXPECT_EQ(o.out, c.allowed ? "yes\n" : "no\n") << o.Describe();
  }

  // The apply container's command on the Job's result, as the account:
  // once to create the Secret, once to change it; the same document under
  // another name is refused.
  std::string written, count;
  ASSERT_NO_FATAL_FAILURE(RunJobsCommand(m, dir, &written, &count));
  std::vector<std::string> apply = Texts(m.Applier()["command"]);
  ASSERT_FALSE(apply.empty());
  apply.erase(apply.begin());  // kubectl
  for (std::string& word : apply) {
    if (word.rfind("--cache-dir=", 0) == 0) word = "--cache-dir=" + dir / "kubectl-cache";
  }
  ASSERT_EQ(apply.back().front(), '/');
  apply.back() = written;
  apply.push_back(as);
  for (int i = 0; i < 2; ++i) {
    o = kube.Kubectl(apply);
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  }
  const auto held = kube.Get("secret/brimwell-admins");
  ASSERT_TRUE(held.is_object());
  EXPECT_EQ(held["data"], nlohmann::json::parse(ReadFile(written))["data"]);
  std::ofstream(dir / "other.json") << Replaced(ReadFile(written), "\"brimwell-admins\"", "\"brimwell-other\"");
  apply[apply.size() - 2] = dir / "other.json";
  o = kube.Kubectl(apply);
  EXPECT_NE(o.exit_code(), 0);
  EXPECT_THAT(o.err, HasSubstr("forbidden"));
}

// A Pod made of the Job's template passes PodSecurity "restricted" where a
// namespace enforces it; without its containers' securityContext it would not.
TEST(ReadmeKubernetesServerTest, TheJobsPodPassesTheRestrictedPodSecurityStandard) {
  KubeServer kube;
  if (!kube.unavailable().empty()) GTEST_SKIP() << kube.unavailable();
  const Manifests m = ReadManifests();
  const std::string ns = UniqueName("brimwell-restricted");
  ASSERT_TRUE(kube.CreateNamespace(ns, {"pod-security.kubernetes.io/enforce=restricted"}));
  Outcome o = kube.Kubectl({"-n", ns, "create", "serviceaccount", Text(m.Pod()["serviceAccountName"])});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  ScratchDir dir;
  const struct {
    const char* what;
    bool bare;  // the containers without their securityContext
    bool admitted;
  } cases[] = {{"as written", false, true}, {"without the containers' securityContext", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node pod;
    pod["apiVersion"] = "v1";
    pod["kind"] = "Pod";
    pod["metadata"]["name"] = "brimwell-admins";
    pod["spec"] = YAML::Clone(m.Pod());
    if (c.bare) {
      for (const char* list : {"initContainers", "containers"}) {
        for (YAML::Node container : pod["spec"][list]) container.remove("securityContext");
      }
    }
    YAML::Emitter out;
    out << pod;
    std::ofstream(dir / "pod.yaml") << out.c_str() << "\n";
    o = kube.Kubectl({"-n", ns, "create", "--dry-run=server", "-f", dir / "pod.yaml"});
    if (c.admitted) {
      EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    } else {
      EXPECT_NE(o.exit_code(), 0);
      EXPECT_THAT(o.err, HasSubstr("violates PodSecurity \"restricted"));
    }
  }
}

// The TestRun's kind, so that the pipeline's commands on it can run: any
// content is kept.
constexpr char kTestRunDefinition[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: testruns.k6.io
spec:
  group: k6.io
  names: {kind: TestRun, listKind: TestRunList, plural: testruns, singular: testrun}
  scope: Namespaced
  versions:
    - name: v1alpha1
      served: true
      storage: true
      schema:
        openAPIV3Schema:
          type: object
          x-kubernetes-preserve-unknown-fields: true
)";

// The Job's status as its controller would set it at its end, with the
// conditions `types`, in that order.
std::string JobStatus(const std::vector<std::string>& types) {
  const std::string now = "2026-12-20T10:00:00Z";
  nlohmann::json status = {{"startTime", now}};
  const bool complete = std::find(types.begin(), types.end(), "SuccessCriteriaMet") != types.end();
  if (complete) {
    status["succeeded"] = 1;
    status["completionTime"] = now;
  } else {
    status["failed"] = 1;
  }
  for (const std::string& type : types) {
    status["conditions"].push_back({{"type", type}, {"status", "True"}, {"reason", complete ? "CompletionsReached" : "BackoffLimitExceeded"},
                                    {"message", "set by the test"}, {"lastTransitionTime", now}, {"lastProbeTime", now}});
  }
  return nlohmann::json({{"status", status}}).dump();
}

// The pipeline's commands as printed, against a Job whose status the test
// sets: the wait ends as soon as the Job has ended either way, with status
// 0 and the TestRun applied after a complete one, status 1 and no TestRun
// after a failed one.
TEST(ReadmeKubernetesServerTest, ThePipelineWaitsForTheJobsEndWhicheverItIs) {
  KubeServer admin;
  if (!admin.unavailable().empty()) GTEST_SKIP() << admin.unavailable();
  ScratchDir dir;
  std::ofstream(dir / "testruns.yaml") << kTestRunDefinition;
  Outcome o = admin.Kubectl({"apply", "-f", dir / "testruns.yaml"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  o = admin.Kubectl({"wait", "--for=condition=Established", "crd/testruns.k6.io", "--timeout=60s"});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const std::string pipeline = BlockWith("sh", "kubectl wait");
  ASSERT_THAT(pipeline, HasSubstr("kubectl apply -f brimwell-job.yaml"));
  std::ofstream(dir / "brimwell-job.yaml") << BlockWith("yaml", "kind: Job");
  std::ofstream(dir / "testrun.yaml") << BlockWith("yaml", "kind: TestRun");
  std::ofstream(dir / "script.js") << ReadmeBlock("The TestRun's runners", "js");

  const struct {
    const char* what;
    std::vector<std::string> conditions;
    int status;
  } cases[] = {
      {"complete", {"SuccessCriteriaMet", "Complete"}, 0},
      {"failed", {"FailureTarget", "Failed"}, 1},
      {"failing, its pods still ending", {"FailureTarget"}, 1},
  };
  const std::string path = fs::path(admin.kubectl()).parent_path().string() + ":/usr/bin:/bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KubeServer kube;  // a namespace of the case's own
    auto run = Process::Start({"/bin/sh", "-c", "cd '" + dir / "" + "' && " + pipeline},
                              BaseEnvironment({"PATH=" + path, "KUBECONFIG=" + kube.kubeconfig()}));
    bool created = false;
    for (int i = 0; i < 600 && !created; ++i) {
      created = kube.Get("job/brimwell-admins").is_object();
      if (!created) std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(created) << run->Wait(milliseconds(1000)).Describe();
    o = kube.Kubectl({"patch", "job/brimwell-admins", "--subresource=status", "--type=merge", "-p",
                      JobStatus(c.conditions)});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    // Well before the pipeline's own time-out of 10 minutes.
    o = run->Wait(milliseconds(180000));
    EXPECT_FALSE(o.timed_out) << "the wait did not end with the Job";
    EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
    EXPECT_EQ(kube.Get("testrun/k6-load-test").is_object(), c.status == 0);
  }
}

}  // namespace
}  // namespace brimwell::cli_test
