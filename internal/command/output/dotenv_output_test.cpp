/*
 * Tests the dotenv form from both sides: values that must come back unchanged through
 * ReadDotenvStrictly, and values that checkDotenvValue must refuse for the expected reason. The
 * last test looks at the error of dotenvLines, which has to name the key without showing a value.
 */
#include "internal/command/output/dotenv_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/dotenv_reader.hpp"

namespace brimwell::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TEST(DotenvLinesTest, OneUnquotedLinePerValueInExportOrder) {
  EXPECT_EQ(*dotenvLines("a@b.test", "pw", "u1", ""), "ADMIN_EMAIL=a@b.test\nADMIN_PASSWORD=pw\nADMIN_UID=u1\n");
  // An empty uid keeps its line, "ADMIN_UID=", while the empty tenant id in the call above leaves
  // its line out.
  EXPECT_EQ(*dotenvLines("a@b.test", "p w", "", "t1"),
            "ADMIN_EMAIL=a@b.test\nADMIN_PASSWORD=p w\nADMIN_UID=\nADMIN_TENANT_ID=t1\n");
}

// Values that a shell would need quoted go out as they are, and a strict
// reader gets each back exactly.
TEST(DotenvLinesTest, StrictReaderGetsEveryValueBack) {
  const std::string values[] = {
      "",
      "T3-Frost-Loom-8#",
      "'single' and \"double\" quotes",
      "\"",
      "$HOME ${HOME} $(touch ran) `touch ran`",
      "back\\slash\\n\\",
      "# not a comment",
      "a=b==c=",
      "blanks  inside",
      "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91",
      "KEY=VALUE",
      "export X=1",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The same value goes into three fields, so each position is covered. The tenant id gets the
    // prefix "t-" because an empty one would drop the fourth line, and the match below expects
    // four entries.
    errors::Result<std::string> lines = dotenvLines(v, v, v, "t-" + v);
    ASSERT_TRUE(lines.ok()) << lines.error().Message();
    testsupport::DotenvRead read = testsupport::ReadDotenvStrictly(*lines);
    ASSERT_EQ(read.error, "") << *lines;
    EXPECT_THAT(read.entries, ElementsAre(Pair("ADMIN_EMAIL", v), Pair("ADMIN_PASSWORD", v), Pair("ADMIN_UID", v),
                                          Pair("ADMIN_TENANT_ID", "t-" + v)));
  }
}

TEST(CheckDotenvValueTest, RefusesWhatALineCannotCarry) {
  const struct {
    // A std::string and not a const char*, so that the NUL case keeps all its 8 bytes instead of
    // ending after "nul".
    std::string value;
    std::string why;  // a part of the message
  } cases[] = {
      {"line\nbreak", "control character"},
      {"ends with a line break\n", "control character"},
      {"carriage\rreturn", "control character"},
      {"tab\there", "control character"},
      {std::string("nul\0byte", 8), "control character"},
      {"escape \x1b[31m", "control character"},
      {"delete \x7f", "control character"},
      {"next line \xC2\x85", "control character"},
      {" leading", "begins with a blank"},
      {"trailing ", "ends with a blank"},
      {" ", "begins with a blank"},
      {"caf\xE9", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    errors::Error err = checkDotenvValue(c.value);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.why));
  }
  EXPECT_FALSE(checkDotenvValue("\xC2\xA0non-breaking space and \xC2\xA9"));  // C2 A0.. are no controls
}

TEST(DotenvLinesTest, RefusalNamesTheKeyAndGivesOutNoValue) {
  // The email and the password pass before the uid is refused. Comparing the whole message shows
  // that neither of them is in it.
  errors::Result<std::string> lines = dotenvLines("a@b.test", "Secret-Pw-9", "u1 ", "");
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error().Message(), "the ADMIN_UID value cannot be a dotenv value: it ends with a blank, which "
                                     "readers trim");
  // Now the refused value is the password itself, the case in which quoting the bad value would
  // print it.
  lines = dotenvLines("a@b.test", "Secret\nPw-9", "u1", "");
  ASSERT_FALSE(lines.ok());
  EXPECT_THAT(lines.error().Message(), HasSubstr("ADMIN_PASSWORD"));
  EXPECT_THAT(lines.error().Message(), Not(HasSubstr("Secret")));
}

}  // namespace
}  // namespace brimwell::cmd
