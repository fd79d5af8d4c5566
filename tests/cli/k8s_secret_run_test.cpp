// -output k8s-secret from the built command: the Secret of one account and
// of many, each with the values the other outputs give, and a result too
// large for a Secret refused before the first request when the options
// already tell, otherwise after the accounts are made, saying so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/cli/brimwell_run.hpp"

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

// A dry run of `count` accounts with `extra` arguments, the result in
// `file`, against peers of its own and one account at a time (so that every
// run gets the same uids in the same order).
Outcome DryRun(int count, const std::string& file, const std::vector<std::string>& extra) {
  PeersProcess peers;
  if (!peers.ok()) {
    Outcome none;
    none.wait_status = 127 << 8;  // an exit status no run has
    none.err = "the peers did not start: " + peers.Log();
    return none;
  }
  std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
  args.insert(args.end(), {"-dry-run", "-count", std::to_string(count), "-parallel", "1", "-output-file", file});
  args.insert(args.end(), extra.begin(), extra.end());
  return RunBrimwell(args, {}, milliseconds(60000));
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
    const auto& data = doc["stringData"];
    if (count == 1) {
      // The object -output json gives, key for key: what envFrom makes variables of.
      EXPECT_EQ(nlohmann::json(data), nlohmann::json::parse(ReadFile(json)));
      EXPECT_EQ(data.size(), 3u) << "a dry run has no tenant id";
    } else {
      ASSERT_EQ(data.size(), 1u) << data.dump();
      EXPECT_EQ(data["admins.json"], ReadFile(json)) << "the file is the -output json array, byte for byte";
      EXPECT_EQ(nlohmann::json::parse(ReadFile(json)).size(), 5u);
    }
  }
}

TEST(K8sSecretRunTest, AResultLargerThanASecretHoldsEndsWithStatusTwo) {
  ScratchDir dir;
  const int kCount = 10;
  // The size of the array for a padding password; each byte more in it
  // adds kCount bytes.
  const std::string base(100000, 'p');
  Outcome o = DryRun(kCount, dir / "sized.json", {"-output", "json", "-password", base});
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  const size_t sized = ReadFile(dir / "sized.json").size();
  ASSERT_LT(sized, kSecretLimit);
  // Just over the limit, by fewer bytes than the uids take (10 each): only
  // once the service has answered can the run tell.
  const std::string justOver = base + std::string((kSecretLimit + 1 - sized + kCount - 1) / kCount, 'p');
  const size_t over = sized + (justOver.size() - base.size()) * kCount;
  ASSERT_GT(over, kSecretLimit);
  ASSERT_LE(over, kSecretLimit + kCount);

  const struct {
    const char* name;
    std::string password;
    int count;
    int registered;       // at the service once the run ended
    std::string message;  // the last message
  } cases[] = {
      {"known from the options", std::string(60000, 'p'), 20, 0,
       "[brimwell] output: -output k8s-secret: the Secret's data would be at least 1201"},
      {"known from the uids", justOver, kCount, kCount,
       "[brimwell] output: -output k8s-secret: the Secret's data would be " + std::to_string(over) +
           " bytes (the values of its stringData), more than it can hold: a Secret holds at most 1048576 bytes "
           "(1 MiB) of data; fewer accounts (-count) fit, and -output json has no such limit; the 10 accounts are "
           "registered at the service (a dry run: the store was not written)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeersProcess peers;
    ASSERT_TRUE(peers.ok());
    const std::string file = dir / "secret.json";
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    args.insert(args.end(), {"-dry-run", "-count", std::to_string(c.count), "-password", c.password, "-output",
                             "k8s-secret", "-output-file", file});
    o = RunBrimwell(args, {}, milliseconds(60000));
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), ::testing::StartsWith(c.message));
    EXPECT_EQ(peers.Stats()["registered"], c.registered);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(dir.Names(), ElementsAre("sized.json")) << "no Secret, whole or in part";
  }
}

}  // namespace
}  // namespace brimwell::cli_test
