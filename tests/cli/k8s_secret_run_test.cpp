// -output k8s-secret from the built command: the Secret of one account and
// of many, each with the values the other outputs give; Secrets applied again
// and again on a real API server holding exactly the last run's keys; a
// result past one Secret split over several that the server takes, whose
// parts make up the -output json array; and a result whose parts cannot be
// named refused before the first request when the options already tell,
// otherwise after the accounts are made, saying so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/library/text/base64.hpp"
#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/kube_server.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr size_t kSecretLimit = 1048576;

unsigned FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A run against `peers` of `count` accounts with `extra` arguments, the
// result in `file`, one account at a time (so that runs against new peers
// get the same uids in the same order).
Outcome RunAgainst(const PeersProcess& peers, int count, const std::string& file, const std::vector<std::string>& extra,
                   const std::vector<std::string>& before = {}) {
  std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), {"-count", std::to_string(count), "-parallel", "1", "-output-file", file});
  args.insert(args.end(), extra.begin(), extra.end());
  return RunBrimwell(args, {}, milliseconds(600000));
}

// A dry run as above against peers of its own.
Outcome DryRun(int count, const std::string& file, const std::vector<std::string>& extra) {
  PeersProcess peers;
  if (!peers.ok()) {
    Outcome none;
    none.wait_status = 127 << 8;  // an exit status no run has
    none.err = "the peers did not start: " + peers.Log();
    return none;
  }
  return RunAgainst(peers, count, file, extra, {"-dry-run"});
}

// The values of a Secret object's data, decoded, key by key.
std::map<std::string, std::string> DataOf(const nlohmann::json& secret) {
  std::map<std::string, std::string> data;
  if (!secret.is_object() || !secret.contains("data")) return data;
  for (const auto& item : secret["data"].items()) data[item.key()] = text::DecodeBase64(item.value().get<std::string>());
  return data;
}

// The Secret objects of a document: itself, or the items of its List.
std::vector<nlohmann::json> SecretsOf(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object() && doc["kind"] == "Secret") return {doc};
  if (!doc.is_object() || doc["kind"] != "List") return {};
  return {doc["items"].begin(), doc["items"].end()};
}

TEST(K8sSecretRunTest, OneAccountAsVariablesAndFiveAsTheJSONArrayFile) {
  ScratchDir dir;
  for (int count : {1, 5}) {
    SCOPED_TRACE(count);
    const std::string json = dir / ("admins-" + std::to_string(count) + ".json");
    const std::string secret = dir / ("secret-" + std::to_string(count) + ".json");
    Outcome o = DryRun(count, json, {"-output", "json"});
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    const std::vector<std::string> named = count == 1 ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"-k8s-secret-name", "k6.admins-5"};
    std::vector<std::string> extra = {"-output", "k8s-secret"};
    extra.insert(extra.end(), named.begin(), named.end());
    o = DryRun(count, secret, extra);
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(FileMode(secret), 0600u);

    const auto doc = nlohmann::ordered_json::parse(ReadFile(secret), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << ReadFile(secret);
    EXPECT_EQ(doc["apiVersion"], "v1");
    EXPECT_EQ(doc["kind"], "Secret");
    EXPECT_EQ(doc["type"], "Opaque");
    EXPECT_EQ(doc["metadata"]["name"], count == 1 ? "brimwell-admins" : "k6.admins-5");
    EXPECT_FALSE(doc.contains("stringData"));
    const std::map<std::string, std::string> data = DataOf(doc);
    if (count == 1) {
      // The object -output json gives, key for key: what envFrom makes variables of.
      EXPECT_EQ(nlohmann::json(data), nlohmann::json::parse(ReadFile(json)));
      EXPECT_EQ(data.size(), 3u) << "a dry run has no tenant id";
    } else {
      ASSERT_EQ(data.size(), 2u) << doc.dump();
      EXPECT_EQ(data.at("admins.json"), ReadFile(json)) << "the file is the -output json array, byte for byte";
      EXPECT_EQ(data.at("parts.json"), "[\"admins.json\"]\n");
      EXPECT_EQ(nlohmann::json::parse(ReadFile(json)).size(), 5u);
    }
  }
}

// Applies `file` as the README does and reads back every Secret in it.
class Applier {
 public:
  explicit Applier(const KubeServer& kube) : kube_(kube) {}

  // The data of each Secret of `file` as the server holds it after the
  // apply, by name; a test failure when the server refuses the document.
  std::map<std::string, std::map<std::string, std::string>> Apply(const std::string& file) const {
    Outcome o = kube_.Kubectl({"apply", "--server-side", "--force-conflicts", "--field-manager=brimwell", "-f", file});
    EXPECT_EQ(o.exit_code(), 0) << o.Describe();
    std::map<std::string, std::map<std::string, std::string>> held;
    for (const nlohmann::json& secret : SecretsOf(ReadFile(file))) {
      const std::string name = secret["metadata"]["name"];
      held[name] = DataOf(kube_.Get("secret/" + name));
    }
    return held;
  }

 private:
  const KubeServer& kube_;
};

// The Secret of each run replaces the last one's on the server: no key that
// an earlier apply wrote stays behind, whether the accounts shrink, grow or
// lose their tenant id.
TEST(K8sSecretRunTest, AppliedAgainTheSecretHoldsExactlyTheLastRunsKeys) {
  KubeServer kube;
  if (!kube.unavailable().empty()) GTEST_SKIP() << kube.unavailable();
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  const testsupport::StoreAddress store = testsupport::SharedStore();
  const std::vector<std::string> full = {"-mongo-host", store.host, "-mongo-port", std::to_string(store.port),
                                         "-mongo-db", db.Name()};
  PeersProcess peers({"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name()});
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ScratchDir dir;
  const Applier applier(kube);
  const struct {
    const char* what;
    int count;
    bool dry;
    std::vector<std::string> keys;
  } runs[] = {
      {"one account", 1, true, {"ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"}},
      {"five", 5, true, {"admins.json", "parts.json"}},
      {"one again", 1, true, {"ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"}},
      {"a full run", 1, false, {"ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_TENANT_ID", "ADMIN_UID"}},
      {"a dry run after it", 1, true, {"ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"}},
  };
  int first = 1;  // the first address number of the next run: each run's accounts are new
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string file = dir / "secret.json";
    std::vector<std::string> before = run.dry ? std::vector<std::string>{"-dry-run"} : full;
    before.insert(before.end(), {"-email", "k6+" + std::to_string(first) + "x{n}@example.test"});
    Outcome o = RunAgainst(peers, run.count, file, {"-output", "k8s-secret"}, before);
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();
    first += run.count;
    const auto held = applier.Apply(file);
    ASSERT_EQ(held.size(), 1u);
    const std::map<std::string, std::string>& data = held.at("brimwell-admins");
    std::vector<std::string> keys;
    for (const auto& [key, value] : data) keys.push_back(key);
    EXPECT_EQ(keys, run.keys);
    EXPECT_EQ(data, DataOf(SecretsOf(ReadFile(file))[0])) << "the values as written";
  }
}

// Ten thousand accounts, the most a run makes, with a password long enough
// that they need three Secrets: the server takes the List, and the parts
// that the first Secret names make up the -output json array of the same
// accounts (reused from an accounts file, so that both runs hand over the
// same uids).
TEST(K8sSecretRunTest, TenThousandAccountsSplitOverSecretsThatMakeUpTheJSONArray) {
  KubeServer kube;
  if (!kube.unavailable().empty()) GTEST_SKIP() << kube.unavailable();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok()) << peers.Log();
  ScratchDir dir;
  const int kCount = 10000;
  const std::vector<std::string> before = {"-dry-run", "-accounts", dir / "pool.jsonl", "-password",
                                           std::string(150, 'p')};
  Outcome o = RunAgainst(peers, kCount, dir / "admins.json", {"-output", "json", "-parallel", "16"}, before);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  o = RunAgainst(peers, kCount, dir / "secret.json", {"-output", "k8s-secret"}, before);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(peers.Stats()["registered"], kCount) << "the second run reused every account";

  const auto held = Applier(kube).Apply(dir / "secret.json");
  ASSERT_EQ(held.size(), 3u);
  const std::map<std::string, std::string>& head = held.at("brimwell-admins");
  ASSERT_TRUE(head.count("parts.json"));
  const auto parts = nlohmann::json::parse(head.at("parts.json"), nullptr, false);
  ASSERT_EQ(parts, nlohmann::json({"admins.json", "admins-1.json", "admins-2.json"}));
  nlohmann::json all = nlohmann::json::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string name = i == 0 ? "brimwell-admins" : "brimwell-admins-" + std::to_string(i);
    ASSERT_TRUE(held.count(name)) << name;
    const std::map<std::string, std::string>& data = held.at(name);
    size_t bytes = 0;
    for (const auto& [key, value] : data) bytes += value.size();
    EXPECT_LE(bytes, kSecretLimit) << name;
    const auto part = nlohmann::json::parse(data.at(parts[i].get<std::string>()), nullptr, false);
    ASSERT_TRUE(part.is_array()) << name;
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(all, nlohmann::json::parse(ReadFile(dir / "admins.json")));
}

TEST(K8sSecretRunTest, PartsThatCannotBeNamedEndWithStatusTwo) {
  ScratchDir dir;
  const int kCount = 10;
  // The size of the array for a padding password; each byte more in it
  // adds kCount bytes.
  const std::string base(100000, 'p');
  Outcome o = DryRun(kCount, dir / "sized.json", {"-output", "json", "-password", base});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const size_t sized = ReadFile(dir / "sized.json").size();
  ASSERT_LT(sized, kSecretLimit);
  // Just over one Secret with its index of one part, by fewer bytes than
  // the uids take (10 each): only once the service has answered can the
  // run tell.
  const size_t index = std::string("[\"admins.json\"]\n").size();
  const std::string justOver =
      base + std::string((kSecretLimit - index + 1 - sized + kCount - 1) / kCount, 'p');
  const size_t over = sized + (justOver.size() - base.size()) * kCount + index;
  ASSERT_GT(over, kSecretLimit);
  ASSERT_LE(over, kSecretLimit + kCount);
  // A name that takes no suffix: "-1" makes it 254 characters long.
  const std::string name(126, 'a');
  const std::string longName = name + "." + std::string(125, 'b');
  const std::string tail = "a shorter -k8s-secret-name fits";

  const struct {
    const char* what;
    std::string password;
    int count;
    int registered;       // at the service once the run ended
    std::string message;  // the last message
  } cases[] = {
      {"known from the options", std::string(60000, 'p'), 20, 0,
       "[brimwell] output: -output k8s-secret: the accounts take at least 2 Secrets (a Secret holds at most 1048576 "
       "bytes (1 MiB) of data), and the name of the last, \"" + longName + "-1\", is too long: it is 254 characters "
       "long, and a Secret's name has at most 253; " + tail},
      {"known from the uids", justOver, kCount, kCount,
       "[brimwell] output: -output k8s-secret: the accounts take 2 Secrets (a Secret holds at most 1048576 bytes "
       "(1 MiB) of data), and the name of the last, \"" + longName + "-1\", is too long: it is 254 characters long, "
       "and a Secret's name has at most 253; " + tail + "; the 10 accounts are registered at the service (a dry "
       "run: the store was not written)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeersProcess peers;
    ASSERT_TRUE(peers.ok());
    const std::string file = dir / "secret.json";
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    args.insert(args.end(), {"-dry-run", "-count", std::to_string(c.count), "-password", c.password, "-output",
                             "k8s-secret", "-k8s-secret-name", longName, "-output-file", file});
    o = RunBrimwell(args, {}, milliseconds(60000));
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(LastMessage(o.err), c.message);
    EXPECT_EQ(peers.Stats()["registered"], c.registered);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(dir.Names(), ElementsAre("sized.json")) << "no Secret, whole or in part";
  }
}

}  // namespace
}  // namespace brimwell::cli_test
