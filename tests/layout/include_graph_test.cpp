// The include graph follows the layers (ARCHITECTURE.md): the command and the
// tools on top, the domains under them, the shared libraries at the bottom,
// and the driver reachable only through the store library. Read from the
// source tree (BRIMWELL_SOURCE_ROOT), so a forbidden include fails here even
// where the build would happen to find the header.
#include <gtest/gtest.h>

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
  std::string target;  // what it names, as written: "cmd/brimwell/x.hpp" or <bson/bson.h>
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

TEST(IncludeGraph, FollowsTheLayers) {
  const fs::path source = BRIMWELL_SOURCE_ROOT;
  const std::vector<Include> includes = includesOf(source);
  ASSERT_GT(includes.size(), 100u) << "the source tree at " << source << " looks empty";

  const Rule rules[] = {
      {"only cmd/ includes from cmd/", [](const std::string& f) { return !startsWith(f, "cmd/"); },
       [](const std::string& t) { return namesTree(t, "cmd/"); }},
      {"cmd/ names no driver header", [](const std::string& f) { return startsWith(f, "cmd/"); }, isDriverHeader},
      {"internal/model names no driver header", [](const std::string& f) { return startsWith(f, "internal/model/"); },
       isDriverHeader},
      {"the domains do not reach the store layer or a repository", isDomainCode,
       [](const std::string& t) {
         return namesTree(t, "internal/library/mongo/") || namesTree(t, "internal/model/member/repository/") ||
                namesTree(t, "internal/model/permission/repository/");
       }},
      {"internal/library includes no domain, command or tool",
       [](const std::string& f) { return startsWith(f, "internal/library/"); },
       [](const std::string& t) {
         return namesTree(t, "internal/model/") || namesTree(t, "cmd/") || namesTree(t, "tools/");
       }},
      {"only tests include from tests/",
       [](const std::string& f) { return !startsWith(f, "tests/") && !isTest(f); },
       [](const std::string& t) { return namesTree(t, "tests/"); }},
      {"internal/ includes no tool", [](const std::string& f) { return startsWith(f, "internal/"); },
       [](const std::string& t) { return namesTree(t, "tools/"); }},
      {"in internal/, only the store library and objectid.cpp name a driver header",
       [](const std::string& f) {
         return startsWith(f, "internal/") && !startsWith(f, "internal/library/mongo/") &&
                f != "internal/library/objectid/objectid.cpp";
       },
       isDriverHeader},
  };
  for (const Rule& rule : rules) {
    for (const Include& inc : includes) {
      if (rule.appliesTo(inc.file) && rule.forbids(inc.target)) {
        ADD_FAILURE() << rule.name << ": " << inc.file << ":" << inc.line << " includes " << inc.target;
      }
    }
  }
}

}  // namespace
}  // namespace brimwell::layout
