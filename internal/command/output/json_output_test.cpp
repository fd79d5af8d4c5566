/*
 * Checks jsonLine as exact text for the key order and the optional tenant key, and through a
 * parser for the values, among them bytes that are not UTF-8.
 */
#include "internal/command/output/json_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimwell::cmd {
namespace {

TEST(JsonLineTest, OneCompactObjectInExportOrder) {
  EXPECT_EQ(jsonLine("a@b.test", "pw", "u1", ""),
            R"({"ADMIN_EMAIL":"a@b.test","ADMIN_PASSWORD":"pw","ADMIN_UID":"u1"})" "\n");
  EXPECT_EQ(jsonLine("a@b.test", "pw", "u1", "t1"),
            R"({"ADMIN_EMAIL":"a@b.test","ADMIN_PASSWORD":"pw","ADMIN_UID":"u1","ADMIN_TENANT_ID":"t1"})" "\n");
}

TEST(JsonLineTest, ParserGetsEveryValueBack) {
  const std::string values[] = {
      "",
      "\"quoted\"",
      "back\\slash\\",
      "$(touch ran) `touch ran` ${HOME}",
      "line one\nline two\r\n\t\x01",
      "it's",
      "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91",
      "</script>",
  };
  for (const std::string& v : values) {
    const std::string line = jsonLine(v, v, v, "t-" + v);
    // The first newline must also be the last character: a line break inside a value has to come
    // out escaped, or a script that reads one object per line would get a broken one.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    nlohmann::json got = nlohmann::json::parse(line);
    EXPECT_EQ(got["ADMIN_EMAIL"], v);
    EXPECT_EQ(got["ADMIN_PASSWORD"], v);
    EXPECT_EQ(got["ADMIN_UID"], v);
    EXPECT_EQ(got["ADMIN_TENANT_ID"], "t-" + v);
  }
}

TEST(JsonLineTest, BytesThatAreNotUTF8NeitherThrowNorBreakTheLine) {
  const std::string line = jsonLine("a@b.test", "caf\xE9", "u1", "");
  // The lone byte E9 comes back as EF BF BD, which is U+FFFD in UTF-8.
  EXPECT_EQ(nlohmann::json::parse(line)["ADMIN_PASSWORD"], "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brimwell::cmd
