/*
 * Checks the shell quoting in two ways: against literal expected strings, and by letting /bin/sh
 * evaluate the export lines and print the variables back. EvalInShell writes a script into a
 * directory, runs it there and returns what it printed. The last test feeds it values full of
 * shell syntax, then looks in the same directory for files that a wrongly executed value would
 * have created.
 */
#include "internal/command/output/shell_output.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"

namespace brimwell::cmd {
namespace {

TEST(ShellQuoteTest, SafeValuesStayAsTheyAre) {
  for (const char* v : {"", "T3-Frost-Loom-8", "k6+admin@example.test", "a_b.c/d:e%f=g,h",
                        "665f1c2e9b1d4a0012345678", "http://127.0.0.1:8888"}) {
    EXPECT_EQ(shellQuote(v), v);
  }
  EXPECT_EQ(shellQuote("T3-Frost-Loom-8#"), "'T3-Frost-Loom-8#'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // The outer quotes enclose nothing here: an empty '', the escaped quote, and another empty ''.
  EXPECT_EQ(shellQuote("'"), "''\\'''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
}

TEST(ExportLinesTest, TenantLineOnlyWhenThereIsATenant) {
  EXPECT_EQ(exportLines("a@b.test", "pw", "u1", ""),
            "export ADMIN_EMAIL=a@b.test\nexport ADMIN_PASSWORD=pw\nexport ADMIN_UID=u1\n");
  EXPECT_EQ(exportLines("a@b.test", "p w", "", "t1"),
            "export ADMIN_EMAIL=a@b.test\nexport ADMIN_PASSWORD='p w'\nexport ADMIN_UID=\n"
            "export ADMIN_TENANT_ID=t1\n");
}

// Evaluates `lines` with /bin/sh inside `dir` and returns the four variables
// as the shell then holds them, joined by "<SEP>".
std::string EvalInShell(const std::filesystem::path& dir, const std::string& lines) {
  const auto script = dir / "eval.sh";
  // The cd makes a relative name in a value such as $(touch ran-dollar) land in `dir`, where the
  // caller looks for it; exit 9 shows up in the exit code check. Printing through %s keeps
  // backslashes in the values as they are.
  std::ofstream(script) << "cd " << shellQuote(dir.string()) << " || exit 9\n"
                        << lines
                        << "printf '%s<SEP>%s<SEP>%s<SEP>%s' \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\" "
                           "\"$ADMIN_TENANT_ID\"\n";
  auto sh = testsupport::Process::Start({"/bin/sh", script.string()}, testsupport::BaseEnvironment());
  if (!sh) {
    ADD_FAILURE() << "cannot start /bin/sh";
    return "";
  }
  testsupport::Outcome o = sh->Wait(std::chrono::seconds(30));
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  return o.out;
}

TEST(ExportLinesTest, ShellGetsEveryValueBackAndRunsNothing) {
  // The process id keeps test runs that overlap in time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("brimwell-shell-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string values[] = {
      "",
      "plain-Value_1.2",
      "with blank",
      "hash#bang!",
      "it's",
      "''",
      "'\\''",
      "back\\slash\\",
      "$(touch ran-dollar)",
      "`touch ran-backtick`",
      "${HOME}$HOME",
      "a;touch ran-semicolon",
      "x|touch ran-pipe&&touch ran-and",
      "line one\nline two\n",
      "\"double\" quotes",
      "tab\there",
      "*?[a]~",
      "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91",
      "-n",
      "=",
  };
  for (const std::string& v : values) {
    // An empty tenant would drop the fourth export line, so the empty value is tested with the
    // word "tenant" in its place.
    const std::string got = EvalInShell(dir, exportLines(v, v, v, v.empty() ? "tenant" : v));
    const std::string tenant = v.empty() ? "tenant" : v;
    EXPECT_EQ(got, v + "<SEP>" + v + "<SEP>" + v + "<SEP>" + tenant) << v;
  }
  for (const char* marker : {"ran-dollar", "ran-backtick", "ran-semicolon", "ran-pipe", "ran-and"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / marker)) << marker;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimwell::cmd
