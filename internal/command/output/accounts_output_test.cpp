/*
 * Pins the exact text of jsonArray and csvTable for a few accounts, then the quoting rule of
 * csvField by itself. The JSON text is also parsed, so that a misplaced comma or escape shows up
 * as invalid JSON and not just as a different string.
 */
#include "internal/command/output/accounts_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimwell::cmd {
namespace {

const std::vector<AccountResult> kAccounts = {{"k6+1@example.test", "u1"}, {"k6+2@example.test", "u2"}};

TEST(JSONArrayTest, TheObjectsOfOneAccountInOrderOneALine) {
  const std::string text = jsonArray(kAccounts, "pw \"x\"", "t1");
  EXPECT_EQ(text,
            "[\n"
            "{\"ADMIN_EMAIL\":\"k6+1@example.test\",\"ADMIN_PASSWORD\":\"pw \\\"x\\\"\",\"ADMIN_UID\":\"u1\","
            "\"ADMIN_TENANT_ID\":\"t1\"},\n"
            "{\"ADMIN_EMAIL\":\"k6+2@example.test\",\"ADMIN_PASSWORD\":\"pw \\\"x\\\"\",\"ADMIN_UID\":\"u2\","
            "\"ADMIN_TENANT_ID\":\"t1\"}\n"
            "]\n");
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1]["ADMIN_PASSWORD"], "pw \"x\"");
  // A dry run has no tenant id, so no such key.
  EXPECT_FALSE(nlohmann::json::parse(jsonArray(kAccounts, "pw", ""))[0].contains("ADMIN_TENANT_ID"));
}

TEST(CSVTableTest, HeaderAndOneRowPerAccountQuotedWhereNeeded) {
  EXPECT_EQ(csvTable(kAccounts, "T3-Frost-Loom-8#", "t1"),
            "ADMIN_EMAIL,ADMIN_PASSWORD,ADMIN_UID,ADMIN_TENANT_ID\r\n"
            "k6+1@example.test,T3-Frost-Loom-8#,u1,t1\r\n"
            "k6+2@example.test,T3-Frost-Loom-8#,u2,t1\r\n");
  // This password holds a comma, double quotes and a CR LF: the field is enclosed, its two quotes
  // are doubled, and the line break stays inside it as data. The empty tenant leaves the row
  // ending in a comma, so that it still has four fields like the header.
  EXPECT_EQ(csvTable({{"a@x", "u"}}, "p,\"q\"\r\nr", ""),
            "ADMIN_EMAIL,ADMIN_PASSWORD,ADMIN_UID,ADMIN_TENANT_ID\r\n"
            "a@x,\"p,\"\"q\"\"\r\nr\",u,\r\n");
}

TEST(CSVTableTest, FieldsQuotedOnlyForCommaQuoteAndLineBreaks) {
  const struct {
    const char* field;
    const char* want;
  } cases[] = {
      {"", ""},          {"plain", "plain"},   {" spaced ", " spaced "}, {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"cr\r", "\"cr\r\""}, {"lf\n", "\"lf\n\""}, {"'#!", "'#!"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.field), c.want) << c.field;
}

}  // namespace
}  // namespace brimwell::cmd
