#include "internal/command/output/k8s_secret_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/command/output/output.hpp"
#include "internal/library/text/base64.hpp"

namespace brimwell::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The decoded `data` of a Secret object, key by key in the document's order.
nlohmann::ordered_json DataOf(const nlohmann::ordered_json& secret) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& item : secret["data"].items()) data[item.key()] = text::DecodeBase64(item.value().get<std::string>());
  return data;
}

// The Secret objects of a document: itself, or the items of its List.
std::vector<nlohmann::ordered_json> SecretsOf(const std::string& text) {
  const auto doc = nlohmann::ordered_json::parse(text);
  if (doc["kind"] == "Secret") return {doc};
  EXPECT_EQ(doc["kind"], "List");
  EXPECT_EQ(doc["apiVersion"], "v1");
  return {doc["items"].begin(), doc["items"].end()};
}

std::vector<AccountResult> Accounts(int n) {
  std::vector<AccountResult> accounts;
  for (int i = 1; i <= n; ++i) accounts.push_back({"k6+" + std::to_string(i) + "@example.test", "u" + std::to_string(i)});
  return accounts;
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
    auto secret = secretDocument("k6-admins", {{"k6@example.test", "u1"}}, password, tenant);
    ASSERT_TRUE(secret.ok()) << secret.error().Message();
    ASSERT_EQ(secret->text.back(), '\n');
    const auto doc = nlohmann::ordered_json::parse(secret->text);
    EXPECT_THAT(KeysOf(doc), ElementsAre("apiVersion", "kind", "metadata", "type", "data"));
    EXPECT_EQ(doc["apiVersion"], "v1");
    EXPECT_EQ(doc["kind"], "Secret");
    EXPECT_EQ(doc["type"], "Opaque");
    EXPECT_EQ(doc["metadata"], nlohmann::ordered_json({{"name", "k6-admins"}}));
    EXPECT_THAT(secret->names, ElementsAre("k6-admins"));
    const auto data = DataOf(doc);
    if (tenant.empty()) {
      EXPECT_THAT(KeysOf(data), ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"));
    } else {
      EXPECT_THAT(KeysOf(data), ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID", "ADMIN_TENANT_ID"));
      EXPECT_EQ(data["ADMIN_TENANT_ID"], tenant);
    }
    EXPECT_EQ(data["ADMIN_EMAIL"], "k6@example.test");
    EXPECT_EQ(data["ADMIN_PASSWORD"], password);
    EXPECT_EQ(data["ADMIN_UID"], "u1");
    // The bytes of the values as a reader gets them back, not as encoded.
    EXPECT_THAT(secret->dataBytes, ElementsAre(15 + password.size() + 2 + tenant.size()));
  }
}

TEST(SecretDocumentTest, ManyAccountsThatFitGiveTheJSONArrayAsOneFileAndItsIndex) {
  const std::vector<AccountResult> accounts = {{"k6+1@example.test", "u1"}, {"k6+2@example.test", "u2"}};
  auto secret = secretDocument("brimwell-admins", accounts, "pw \"x\"", "tn_1");
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  const auto doc = nlohmann::ordered_json::parse(secret->text);
  EXPECT_EQ(doc["kind"], "Secret") << "one Secret is not wrapped in a List";
  EXPECT_EQ(doc["metadata"]["name"], "brimwell-admins");
  const auto data = DataOf(doc);
  ASSERT_THAT(KeysOf(data), ElementsAre("admins.json", "parts.json"));
  EXPECT_EQ(data["admins.json"], jsonArray(accounts, "pw \"x\"", "tn_1"));
  EXPECT_EQ(data["parts.json"], "[\"admins.json\"]\n");
  EXPECT_THAT(secret->dataBytes, ElementsAre(data["admins.json"].get<std::string>().size() + 16));
}

// A result cut into parts: each part's Secret within the limit, their
// arrays in order making up the whole, the first naming every part's key.
TEST(SecretDocumentTest, ManyAccountsBeyondOneSecretAreCutIntoPartsOfAList) {
  const std::vector<AccountResult> accounts = Accounts(40);
  const std::string whole = jsonArray(accounts, "pw", "tn_1");
  const size_t index = std::string("[\"admins.json\"]\n").size();
  const struct {
    size_t limit;
    size_t parts;
  } cases[] = {
      {whole.size() + index, 1},      // exactly full
      {whole.size() + index - 1, 2},  // one byte short
      {whole.size() / 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto secret = secretDocument("k6.admins", accounts, "pw", "tn_1", false, c.limit);
    ASSERT_TRUE(secret.ok()) << secret.error().Message();
    const std::vector<nlohmann::ordered_json> secrets = SecretsOf(secret->text);
    ASSERT_EQ(secrets.size(), c.parts);
    ASSERT_EQ(secret->names.size(), c.parts);
    nlohmann::json all = nlohmann::json::array(), keys = nlohmann::json::array();
    for (size_t i = 0; i < secrets.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string name = i == 0 ? "k6.admins" : "k6.admins-" + std::to_string(i);
      const std::string key = i == 0 ? "admins.json" : "admins-" + std::to_string(i) + ".json";
      EXPECT_EQ(secrets[i]["metadata"]["name"], name);
      EXPECT_EQ(secret->names[i], name);
      EXPECT_EQ(secrets[i]["type"], "Opaque");
      const auto data = DataOf(secrets[i]);
      std::vector<std::string> expected = {key};
      if (i == 0) expected.push_back("parts.json");
      EXPECT_EQ(KeysOf(data), expected);
      size_t bytes = 0;
      for (const auto& item : data.items()) bytes += item.value().get<std::string>().size();
      EXPECT_EQ(secret->dataBytes[i], bytes);
      EXPECT_LE(bytes, c.limit);
      keys.push_back(key);
      const auto part = nlohmann::json::parse(data[key].get<std::string>());
      ASSERT_FALSE(part.empty());
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all, nlohmann::json::parse(whole));
    EXPECT_EQ(nlohmann::json::parse(DataOf(secrets[0])["parts.json"].get<std::string>()), keys);
  }
}

TEST(SecretDocumentTest, BytesThatAreNotUTF8AreCountedAsWritten) {
  auto secret = secretDocument("a", {{"k6@example.test", "u\xFF"}}, "pw", "");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(DataOf(nlohmann::ordered_json::parse(secret->text))["ADMIN_UID"], "u\xEF\xBF\xBD");
  EXPECT_THAT(secret->dataBytes, ElementsAre(15 + 2 + 4));
}

// What no set of Secrets holds: an account larger than a Secret by itself,
// and parts whose names grow too long.
TEST(SecretDocumentTest, WhatNoSecretsHoldIsRefused) {
  const std::string name252(252, 'a');
  const struct {
    const char* what;
    std::string name;
    std::vector<AccountResult> accounts;
    std::string password;
    size_t limit;
    std::string message;  // empty when it is written
  } cases[] = {
      {"one account, exactly full", "a", {{"k6@example.test", "u1"}}, std::string(100 - 17, 'p'), 100, ""},
      {"one account, a byte over", "a", {{"k6@example.test", "u1"}}, std::string(100 - 16, 'p'), 100,
       "-output k8s-secret: the Secret's data would be 101 bytes, more than it can hold: a Secret holds at most "
       "1048576 bytes (1 MiB) of data; -output json has no such limit"},
      {"an account too large for a part", "a", Accounts(3), std::string(200, 'p'), 200,
       "-output k8s-secret: the account k6+1@example.test alone takes 277 bytes of a Secret's data, more than it "
       "can hold: a Secret holds at most 1048576 bytes (1 MiB) of data; -output json has no such limit"},
      {"two parts, the longest name that takes a suffix", std::string(251, 'a'), Accounts(2), "pw", 120, ""},
      {"two parts, a name too long for its suffix", name252, Accounts(2), "pw", 120,
       "-output k8s-secret: the accounts take 2 Secrets (a Secret holds at most 1048576 bytes (1 MiB) of data), "
       "and the name of the last, \"" + name252 + "-1\", is too long: it is 254 characters long, and a Secret's "
       "name has at most 253; a shorter -k8s-secret-name fits"},
      {"one part, the longest name", std::string(253, 'a'), Accounts(2), "pw", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto secret = secretDocument(c.name, c.accounts, c.password, "", false, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(secret.ok()) << secret.error().Message();
      continue;
    }
    ASSERT_FALSE(secret.ok());
    EXPECT_TRUE(errors::Is(secret.error(), ErrSecretTooLarge));
    EXPECT_EQ(secret.error().Message(), c.message);
  }
}

// The output's own checks, at the real limit: a result past 1 MiB is a
// List, and before the run the addresses and the password alone can tell
// that nothing will hold it.
TEST(SecretSizeTest, PastOneMebibyteAListAndBeforeTheRunWhatCannotFit) {
  const OutputSettings settings{std::string(kOutputK8sSecret), "", "brimwell-admins"};
  const std::string password(60000, 'p');
  std::vector<AccountResult> accounts = Accounts(20);  // 1.2 MB
  auto text = formatAccounts(settings, accounts, password, "tn_1");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(SecretsOf(*text).size(), 2u);

  std::vector<std::string> emails;
  for (const AccountResult& a : accounts) emails.push_back(a.email);
  EXPECT_FALSE(checkOutputFits(settings, emails, password));
  EXPECT_FALSE(checkOutputFits(settings, {emails[0]}, std::string(kSecretDataLimit - 17 - 2, 'p')))
      << "one account leaves room for its uid";
  errors::Error err = checkOutputFits(settings, {emails[0]}, std::string(kSecretDataLimit - 16, 'p'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrSecretTooLarge));
  EXPECT_THAT(err.Message(), HasSubstr("output: -output k8s-secret: the Secret's data would be at least 1048577"));
  const OutputSettings longName{std::string(kOutputK8sSecret), "", std::string(252, 'a')};
  err = checkOutputFits(longName, emails, password);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("the accounts take at least 2 Secrets"));
  EXPECT_FALSE(checkOutputFits({std::string(kOutputJSON), "", ""}, emails, std::string(kSecretDataLimit, 'p')));
}

}  // namespace
}  // namespace brimwell::cmd
