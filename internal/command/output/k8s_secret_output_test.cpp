#include "internal/command/output/k8s_secret_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/command/output/output.hpp"

namespace brimwell::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(SecretNameTest, TakesDNSSubdomainNamesOnly) {
  const std::string longest = std::string(126, 'a') + "." + std::string(126, 'b');  // 253
  const struct {
    std::string name;
    std::string error;  // a part of the message; empty for a good name
  } cases[] = {
      {"brimwell-admins", ""},
      {"a", ""},
      {"0", ""},
      {"k6.admins-2.example", ""},
      {"a--b", ""},
      {longest, ""},
      {longest + "c", "it is 254 characters long, and a Secret's name has at most 253"},
      {"", "cannot be empty"},
      {"Brimwell-admins", "only lower-case letters, digits, '-' and '.'"},
      {"admins_1", "only lower-case letters"},
      {"admins 1", "only lower-case letters"},
      {"admins\n", "only lower-case letters"},
      {"gr\xC3\xBC" "n", "only lower-case letters"},
      {"-admins", "each part of a Secret's name between dots begins and ends with a letter or a digit"},
      {"admins-", "begins and ends with a letter or a digit"},
      {".admins", "begins and ends"},
      {"admins.", "begins and ends"},
      {"k6..admins", "begins and ends"},
      {"k6-.admins", "begins and ends"},
      {"k6.-admins", "begins and ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = checkSecretName(c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
}

TEST(SecretDocumentTest, OneAccountGivesItsValuesUnderTheExportNames) {
  const std::string password = "pw \"quoted\" \\ \xE2\x82\xAC";
  for (const std::string tenant : {"tn_1", ""}) {
    SCOPED_TRACE(tenant.empty() ? "dry run" : "full run");
    SecretDocument secret = secretDocument("k6-admins", {{"k6@example.test", "u1"}}, password, tenant);
    ASSERT_EQ(secret.text.back(), '\n');
    const auto doc = nlohmann::ordered_json::parse(secret.text);
    EXPECT_THAT(KeysOf(doc), ElementsAre("apiVersion", "kind", "metadata", "type", "stringData"));
    EXPECT_EQ(doc["apiVersion"], "v1");
    EXPECT_EQ(doc["kind"], "Secret");
    EXPECT_EQ(doc["type"], "Opaque");
    EXPECT_EQ(doc["metadata"], nlohmann::ordered_json({{"name", "k6-admins"}}));
    const auto& data = doc["stringData"];
    if (tenant.empty()) {
      EXPECT_THAT(KeysOf(data), ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"));
    } else {
      EXPECT_THAT(KeysOf(data), ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID", "ADMIN_TENANT_ID"));
      EXPECT_EQ(data["ADMIN_TENANT_ID"], tenant);
    }
    EXPECT_EQ(data["ADMIN_EMAIL"], "k6@example.test");
    EXPECT_EQ(data["ADMIN_PASSWORD"], password);
    EXPECT_EQ(data["ADMIN_UID"], "u1");
    // The bytes of the values as a reader gets them back, not as escaped.
    EXPECT_EQ(secret.dataBytes, 15 + password.size() + 2 + tenant.size());
  }
}

TEST(SecretDocumentTest, ManyAccountsGiveTheJSONArrayAsOneFile) {
  const std::vector<AccountResult> accounts = {{"k6+1@example.test", "u1"}, {"k6+2@example.test", "u2"}};
  SecretDocument secret = secretDocument("brimwell-admins", accounts, "pw \"x\"", "tn_1");
  const auto doc = nlohmann::ordered_json::parse(secret.text);
  EXPECT_EQ(doc["metadata"]["name"], "brimwell-admins");
  ASSERT_THAT(KeysOf(doc["stringData"]), ElementsAre("admins.json"));
  const std::string file = doc["stringData"]["admins.json"];
  EXPECT_EQ(file, jsonArray(accounts, "pw \"x\"", "tn_1"));
  EXPECT_EQ(secret.dataBytes, file.size());
}

TEST(SecretDocumentTest, BytesThatAreNotUTF8AreCountedAsWritten) {
  SecretDocument secret = secretDocument("a", {{"k6@example.test", "u\xFF"}}, "pw", "");
  const auto doc = nlohmann::json::parse(secret.text);
  EXPECT_EQ(doc["stringData"]["ADMIN_UID"], "u\xEF\xBF\xBD");
  EXPECT_EQ(secret.dataBytes, 15 + 2 + 4);
}

// Two accounts whose Secret holds `bytes` bytes of data: the last uid pads
// the array.
std::vector<AccountResult> AccountsOfSize(size_t bytes, const std::string& password) {
  std::vector<AccountResult> accounts = {{"k6+1@example.test", "u1"}, {"k6+2@example.test", "u2"}};
  const size_t base = jsonArray(accounts, password, "tn_1").size();
  accounts[1].uid += std::string(bytes - base, 'x');
  return accounts;
}

TEST(SecretSizeTest, OneMebibyteOfDataFitsAndOneByteMoreIsRefused) {
  const OutputSettings settings{std::string(kOutputK8sSecret), "", "brimwell-admins"};
  const std::string password = "pw";
  for (size_t bytes : {kSecretDataLimit, kSecretDataLimit + 1}) {
    SCOPED_TRACE(bytes);
    const std::vector<AccountResult> accounts = AccountsOfSize(bytes, password);
    ASSERT_EQ(secretDocument("brimwell-admins", accounts, password, "tn_1").dataBytes, bytes);
    auto text = formatAccounts(settings, accounts, password, "tn_1");
    if (bytes == kSecretDataLimit) {
      ASSERT_TRUE(text.ok()) << text.error().Message();
      EXPECT_EQ(nlohmann::json::parse(*text)["kind"], "Secret");
      continue;
    }
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(errors::Is(text.error(), ErrSecretTooLarge));
    EXPECT_EQ(text.error().Message(),
              "-output k8s-secret: the Secret's data would be 1048577 bytes (the values of its stringData), more "
              "than it can hold: a Secret holds at most 1048576 bytes (1 MiB) of data; fewer accounts (-count) fit, "
              "and -output json has no such limit");
  }
  // One account counts its four values.
  const std::string big(kSecretDataLimit - 15 - 2 - 4, 'p');
  EXPECT_TRUE(formatAccounts(settings, {{"k6@example.test", "u1"}}, big, "tn_1").ok());
  EXPECT_FALSE(formatAccounts(settings, {{"k6@example.test", "u1"}}, big + "p", "tn_1").ok());
}

// Before the run, the addresses and the password alone can tell that no
// Secret will hold the result.
TEST(SecretSizeTest, AResultTooLargeWhateverTheUidsIsKnownBeforeTheRun) {
  const OutputSettings secret{std::string(kOutputK8sSecret), "", "brimwell-admins"};
  std::vector<std::string> emails;
  for (int i = 1; i <= 20; ++i) emails.push_back("k6+" + std::to_string(i) + "@example.test");
  const std::string password(60000, 'p');

  errors::Error err = checkOutputFits(secret, emails, password);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrSecretTooLarge));
  EXPECT_THAT(err.Message(), HasSubstr("output: -output k8s-secret: the Secret's data would be at least 120"));
  EXPECT_FALSE(checkOutputFits(secret, {emails.begin(), emails.begin() + 17}, password))
      << "17 accounts leave room for their uids";
  EXPECT_FALSE(checkOutputFits({std::string(kOutputJSON), "", ""}, emails, password));
}

}  // namespace
}  // namespace brimwell::cmd
