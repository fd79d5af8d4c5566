// The include graph follows the layers (ARCHITECTURE.md): the command's
// composition root and the tools on top, the command's subsystems under the
// root, the domains under them, the shared libraries at the bottom, and the
// driver reachable only through the store library. Read from the source tree
// (BRIMWELL_SOURCE_ROOT), so a forbidden include fails here even where the
// build would happen to find the header.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace brimwell::layout {
namespace {

namespace fs = std::filesystem;

struct Include {
  std::string file;    // the including file, relative to the source root
  int line;
  std::string target;  // what it names, as written: "internal/command/options/settings.hpp" or <bson/bson.h>
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool isTest(const std::string& file) { return file.find("_test.cpp") != std::string::npos; }

// Every #include of every C++ file under the tree's code folders.
std::vector<Include> includesOf(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"][^>"]+[>"]))");
  std::vector<Include> out;
  for (const char* top : {"bench", "cmd", "internal", "tests", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::string text;
      int number = 0;
      while (std::getline(in, text)) {
        ++number;
        std::smatch m;
        if (std::regex_search(text, m, kInclude)) {
          out.push_back({fs::relative(entry.path(), root).generic_string(), number, m[1].str()});
        }
      }
    }
  }
  return out;
}

bool isDriverHeader(const std::string& target) {
  return startsWith(target, "<bson/") || startsWith(target, "<mongoc/") || target == "<bson.h>" ||
         target == "<mongoc.h>";
}

bool namesTree(const std::string& target, const std::string& folder) { return startsWith(target, "\"" + folder); }

// The domains proper: records, enumerations, repository interfaces, and the
// seed that works on them; their store repositories are the store side.
bool isDomainCode(const std::string& file) {
  if (isTest(file)) return false;
  return startsWith(file, "internal/model/member/domain/") || startsWith(file, "internal/model/permission/domain/") ||
         startsWith(file, "internal/model/permission/seed/");
}

struct Rule {
  const char* name;
  std::function<bool(const std::string& file)> appliesTo;
  std::function<bool(const std::string& target)> forbids;
};

bool inFolder(const std::string& file, const std::string& folder) { return startsWith(file, folder); }

// The rules, each with the files it applies to and the includes it forbids.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = {
      {"nothing outside cmd/ includes the composition root",
       [](const std::string& f) { return !inFolder(f, "cmd/") && !inFolder(f, "internal/command/"); },
       [](const std::string& t) { return namesTree(t, "cmd/"); }},
      {"a subsystem of internal/command does not include the composition root (cmd/)",
       [](const std::string& f) { return inFolder(f, "internal/command/"); },
       [](const std::string& t) { return namesTree(t, "cmd/"); }},
      {"the mailbox does not include the registration client",
       [](const std::string& f) { return inFolder(f, "internal/command/mailbox/"); },
       [](const std::string& t) { return namesTree(t, "internal/command/registration/"); }},
      {"the store phase includes neither the registration client nor the mailbox",
       [](const std::string& f) { return inFolder(f, "internal/command/store_phase/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/command/registration/") || namesTree(t, "internal/command/mailbox/");
       }},
      {"the accounts file includes no other subsystem of the command",
       [](const std::string& f) { return inFolder(f, "internal/command/ledger/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/command/") && !namesTree(t, "internal/command/ledger/");
       }},
      {"only the composition root includes the options",
       [](const std::string& f) {
         return !inFolder(f, "cmd/") && !inFolder(f, "internal/command/options/") && !inFolder(f, "tests/layout/");
       },
       [](const std::string& t) { return namesTree(t, "internal/command/options/"); }},
      {"the outputs include no other subsystem",
       [](const std::string& f) { return inFolder(f, "internal/command/output/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/command/") && !namesTree(t, "internal/command/output/");
       }},
      {"the report includes no other subsystem but the result file's writing",
       [](const std::string& f) { return inFolder(f, "internal/command/report/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/command/") && !namesTree(t, "internal/command/report/") &&
                t != "\"internal/library/file/output_file.hpp\"";
       }},
      {"the registration client includes neither the mailbox nor the store phase",
       [](const std::string& f) { return inFolder(f, "internal/command/registration/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/command/mailbox/") || namesTree(t, "internal/command/store_phase/");
       }},
      {"cmd/ names no driver header", [](const std::string& f) { return inFolder(f, "cmd/"); }, isDriverHeader},
      {"internal/model names no driver header", [](const std::string& f) { return inFolder(f, "internal/model/"); },
       isDriverHeader},
      {"the domains do not reach the store layer or a repository", isDomainCode,
       [](const std::string& t) {
         return namesTree(t, "internal/library/mongo/") || namesTree(t, "internal/model/member/repository/") ||
                namesTree(t, "internal/model/permission/repository/");
       }},
      {"internal/model includes no subsystem of the command",
       [](const std::string& f) { return inFolder(f, "internal/model/"); },
       [](const std::string& t) { return namesTree(t, "internal/command/"); }},
      {"internal/library includes no domain, command or tool",
       [](const std::string& f) { return inFolder(f, "internal/library/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/model/") || namesTree(t, "internal/command/") || namesTree(t, "cmd/") ||
                namesTree(t, "tools/");
       }},
      {"only tests include from tests/",
       [](const std::string& f) { return !inFolder(f, "tests/") && !isTest(f); },
       [](const std::string& t) { return namesTree(t, "tests/"); }},
      {"internal/ includes no tool", [](const std::string& f) { return inFolder(f, "internal/"); },
       [](const std::string& t) { return namesTree(t, "tools/"); }},
      {"in internal/, only the store library and objectid.cpp name a driver header",
       [](const std::string& f) {
         return inFolder(f, "internal/") && !inFolder(f, "internal/library/mongo/") &&
                f != "internal/library/objectid/objectid.cpp";
       },
       isDriverHeader},
  };
  return kRules;
}

// One line per include that breaks a rule: "rule: file:line includes target".
std::vector<std::string> violations(const std::vector<Include>& includes) {
  std::vector<std::string> out;
  for (const Rule& rule : rules()) {
    for (const Include& inc : includes) {
      if (rule.appliesTo(inc.file) && rule.forbids(inc.target)) {
        out.push_back(std::string(rule.name) + ": " + inc.file + ":" + std::to_string(inc.line) + " includes " +
                      inc.target);
      }
    }
  }
  return out;
}

TEST(IncludeGraph, FollowsTheLayers) {
  const fs::path source = BRIMWELL_SOURCE_ROOT;
  const std::vector<Include> includes = includesOf(source);
  ASSERT_GT(includes.size(), 100u) << "the source tree at " << source << " looks empty";
  for (const std::string& v : violations(includes)) ADD_FAILURE() << v;
}

// Each rule catches the include it is there for, and names the file and the
// line: a small tree with one breaking include per case, read as the source
// tree is.
TEST(IncludeGraph, ABreakingIncludeIsNamedByFileAndLine) {
  const struct {
    const char* file;
    const char* include;
    const char* rule;
  } cases[] = {
      {"internal/command/output/output.cpp", "\"cmd/brimwell/main.hpp\"", "does not include the composition root"},
      {"internal/command/mailbox/mailbox_poll.cpp", "\"internal/command/registration/registration.hpp\"",
       "the mailbox does not include the registration client"},
      {"internal/command/output/output.cpp", "\"internal/command/store_phase/store_phase.hpp\"",
       "the outputs include no other subsystem"},
      {"internal/command/store_phase/store_phase.cpp", "\"internal/command/mailbox/mail_watch.hpp\"",
       "the store phase includes neither"},
      {"internal/command/ledger/ledger.cpp", "\"internal/command/console/log.hpp\"",
       "the accounts file includes no other subsystem"},
      {"internal/command/mailbox/mailbox_poll.cpp", "\"internal/command/options/settings.hpp\"",
       "only the composition root includes the options"},
      {"internal/command/output/output.cpp", "\"internal/command/console/log.hpp\"",
       "the outputs include no other subsystem"},
      {"internal/command/registration/registration.cpp", "\"internal/command/mailbox/mailbox_poll.hpp\"",
       "the registration client includes neither"},
      {"internal/library/text/outside_text.cpp", "\"internal/command/console/log.hpp\"",
       "internal/library includes no domain, command or tool"},
      {"internal/command/console/log.cpp", "<mongoc/mongoc.h>", "only the store library and objectid.cpp name"},
      {"internal/command/report/run_report.cpp", "\"internal/command/output/output.hpp\"",
       "the report includes no other subsystem"},
  };
  std::string pattern = (fs::temp_directory_path() / "include-graph-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  for (const auto& c : cases) {
    fs::remove_all(root / "internal");
    fs::create_directories((root / c.file).parent_path());
    std::ofstream(root / c.file) << "// a file\n\n#include <string>\n#include " << c.include << "\n";
    const std::vector<std::string> found = violations(includesOf(root));
    ASSERT_EQ(found.size(), 1u) << c.file << " with " << c.include << ": " << ::testing::PrintToString(found);
    EXPECT_NE(found[0].find(c.rule), std::string::npos) << found[0];
    EXPECT_NE(found[0].find(std::string(c.file) + ":4 includes " + c.include), std::string::npos) << found[0];
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace brimwell::layout
