// The installed command runs from its prefix, and its manual page describes
// the options that the command's usage listing names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/process.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnvironment;
using testsupport::BuildBinary;
using testsupport::milliseconds;
using testsupport::Outcome;
using testsupport::Process;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, not as an error, so callers that need the
// file must check for emptiness.
std::string ReadFile(const fs::path& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

fs::path SourceManPage() { return fs::path(BRIMWELL_SOURCE_ROOT) / "man" / "brimwell.1"; }

Outcome RunToEnd(const std::vector<std::string>& argv) {
  auto p = Process::Start(argv, BaseEnvironment());
  return p->Wait(milliseconds(60000));
}

// The option names of a usage listing: the lines "  -name[ type]".
std::vector<std::string> UsageOptions(const std::string& usage) {
  std::vector<std::string> names;
  std::istringstream in(usage);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // The whole line has to fit: "  -output string" gives "output" and "  -dry-run" gives
    // "dry-run", while a line with more text after the type is passed over.
    if (std::regex_match(line, m, std::regex(R"(  -([a-z0-9-]+)( \w+)?)"))) names.push_back(m[1]);
  }
  return names;
}

// The option names of the manual page: in the OPTIONS section, the first
// word of the line after each ".TP", with roff's "\-" read as "-". The help
// entry is left out, as the usage listing does not name it.
std::vector<std::string> ManPageOptions(const std::string& page) {
  std::vector<std::string> names;
  std::istringstream in(page);
  bool in_options = false, after_tp = false;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // Each section heading sets the flag anew, so the heading after OPTIONS ends the collecting.
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    // The name may mix plain characters and escaped hyphens: from ".B \-dry\-run" the group takes
    // "dry\-run", which the replacement below turns into "dry-run". For ".BI \-output" it stops at
    // the space.
    if (in_options && after_tp && std::regex_search(line, m, std::regex(R"(^\.B[IR]? \\-((?:[a-z0-9]|\\-)+))"))) {
      std::string name = std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-");
      if (name != "h") names.push_back(name);
    }
    // Set last, so that the test above sees whether the previous line was ".TP"; set earlier, it
    // would describe the current line and no entry would be found.
    after_tp = line == ".TP";
  }
  return names;
}

// The option names of the README's option table: the first cell of each
// row, "| `-name` |".
std::vector<std::string> ReadmeOptions(const std::string& readme) {
  std::vector<std::string> names;
  std::istringstream in(readme);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, std::regex(R"(^\| `-([a-z0-9-]+)` \|)"))) names.push_back(m[1]);
  }
  return names;
}

TEST(InstallTest, PutsTheCommandAndItsManualPageUnderThePrefix) {
  // The process id keeps test processes that run at the same time out of each other's prefix; the
  // removal below clears what an earlier process with the same id may have left.
  const fs::path prefix = fs::temp_directory_path() / ("brimwell-install-" + std::to_string(getpid()));
  fs::remove_all(prefix);
  Outcome install = RunToEnd({BRIMWELL_CMAKE_COMMAND, "--install", std::getenv("BRIMWELL_BUILD_DIR"), "--prefix",
                         prefix.string()});
  ASSERT_EQ(install.exit_code(), 0) << install.Describe();

  const fs::path binary = prefix / "bin" / "brimwell";
  ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary;
  Outcome help = RunToEnd({binary.string(), "-h"});
  EXPECT_EQ(help.exit_code(), 0) << help.Describe();
  EXPECT_THAT(help.err, StartsWith("Usage of brimwell:\n"));
  // The usage text goes to stderr, hence err and not out in both runs.
  EXPECT_EQ(help.err, RunToEnd({BuildBinary("brimwell"), "-h"}).err) << "the installed command is the built one";

  const fs::path page = prefix / "share" / "man" / "man1" / "brimwell.1";
  EXPECT_EQ(ReadFile(page), ReadFile(SourceManPage()));
  // Two unreadable files would both read as empty and compare equal above, so the content is
  // checked as well.
  EXPECT_FALSE(ReadFile(page).empty());
  fs::remove_all(prefix);
}

// The manual page and the README's option table name the options of the
// usage listing, each once, in its order.
TEST(ManualPageTest, ListsTheOptionsOfTheUsageListingInItsOrder) {
  Outcome help = RunToEnd({BuildBinary("brimwell"), "-h"});
  ASSERT_EQ(help.exit_code(), 0) << help.Describe();
  const std::vector<std::string> listed = UsageOptions(help.err);
  ASSERT_THAT(listed, ::testing::Contains("dry-run")) << "the usage listing did not parse:\n" << help.err;

  const struct {
    const char* where;
    std::vector<std::string> documented;
  } documents[] = {
      {"man/brimwell.1", ManPageOptions(ReadFile(SourceManPage()))},
      {"the option table of README.md", ReadmeOptions(ReadFile(fs::path(BRIMWELL_SOURCE_ROOT) / "README.md"))},
  };
  for (const auto& d : documents) {
    std::vector<std::string> missing, stale;
    for (const auto& name : listed) {
      if (std::find(d.documented.begin(), d.documented.end(), name) == d.documented.end()) missing.push_back(name);
    }
    for (const auto& name : d.documented) {
      if (std::find(listed.begin(), listed.end(), name) == listed.end()) stale.push_back(name);
    }
    EXPECT_THAT(missing, IsEmpty()) << "options of the usage listing without an entry in " << d.where;
    EXPECT_THAT(stale, IsEmpty()) << "entries of " << d.where << " that the command does not have";
    EXPECT_EQ(d.documented, listed) << d.where << " lists the options in the usage listing's order";
  }
}

// The message prefixes that the README's exit-status table names for
// `status` ("| 1 | ... |"): each code span of the row that is a prefix
// ("[brimwell] seed lock: …" gives "seed lock:").
std::vector<std::string> ReadmeExitPrefixes(const std::string& readme, int status) {
  std::istringstream in(readme);
  const std::string row = "| " + std::to_string(status) + " |";
  std::vector<std::string> prefixes;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(row, 0) != 0) continue;
    const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) {
      std::smatch m;
      const std::string text = (*it)[1];
      if (std::regex_match(text, m, std::regex(R"((?:\[brimwell\] )?([a-z][A-Za-z_/ ]*:(?: [a-z]+:)?)(?: …)?)"))) {
        prefixes.push_back(m[1]);
      }
    }
  }
  return prefixes;
}

// The text under ".B `status`" in the manual page's EXIT STATUS section, up
// to the next status, with the roff markup that splits words taken out.
std::string ManPageExitStatus(const std::string& page, int status) {
  const size_t section = page.find(".SH EXIT STATUS\n");
  if (section == std::string::npos) return {};
  const size_t start = page.find(".B " + std::to_string(status) + "\n", section);
  if (start == std::string::npos) return {};
  size_t end = page.find("\n.TP\n.B ", start);
  end = std::min(end, page.find("\n.SH ", start));
  std::string text = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\n\.[A-Z]+ ?)"), " ");
  return std::regex_replace(text, std::regex("\""), "");
}

// The manual page's EXIT STATUS names, under each status, every message
// prefix that the README's table gives for it.
TEST(ManualPageTest, ExitStatusesNameTheReadmesPrefixes) {
  const std::string readme = ReadFile(fs::path(BRIMWELL_SOURCE_ROOT) / "README.md");
  const std::string page = ReadFile(SourceManPage());
  for (int status : {1, 2}) {
    SCOPED_TRACE(status);
    const std::vector<std::string> prefixes = ReadmeExitPrefixes(readme, status);
    ASSERT_THAT(prefixes, ::testing::Contains(status == 1 ? "seed lock:" : "mongo:"))
        << "the README's exit-status table did not parse";
    const std::string manual = ManPageExitStatus(page, status);
    ASSERT_FALSE(manual.empty()) << "no status " << status << " in the manual's EXIT STATUS";
    std::vector<std::string> missing;
    for (const std::string& prefix : prefixes) {
      if (manual.find(prefix) == std::string::npos) missing.push_back(prefix);
    }
    EXPECT_THAT(missing, IsEmpty()) << "status " << status << " in the manual:\n" << manual;
  }
}

// Every format -output takes is named where the option is described: in
// the usage listing, the manual page's entry and the README's option table.
TEST(ManualPageTest, EveryOutputFormatIsNamedWhereverTheOptionIs) {
  Outcome help = RunToEnd({BuildBinary("brimwell"), "-h"});
  ASSERT_EQ(help.exit_code(), 0) << help.Describe();
  auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find(from);
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find(to, start + from.size()) - start);
  };
  // The page's source writes a hyphen as "\-".
  auto unescaped = [](std::string text) {
    for (size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;) text.erase(at, 1);
    return text;
  };
  const struct {
    const char* where;
    std::string text;
  } descriptions[] = {
      {"the usage listing", between(help.err, "  -output string\n", "\n  -")},
      {"man/brimwell.1", unescaped(between(ReadFile(SourceManPage()), ".BI \\-output \" format\"", ".TP"))},
      {"README.md", between(ReadFile(fs::path(BRIMWELL_SOURCE_ROOT) / "README.md"), "| `-output` |", "\n")},
  };
  for (const auto& d : descriptions) {
    ASSERT_FALSE(d.text.empty()) << "no -output entry in " << d.where;
    for (const char* format : {"shell", "json", "csv", "dotenv", "k8s-secret"}) {
      EXPECT_THAT(d.text, ::testing::HasSubstr(format)) << d.where << " leaves out " << format << ":\n" << d.text;
    }
  }
}

}  // namespace
}  // namespace brimwell::cli_test
