// The include graph follows the layers (ARCHITECTURE.md, "Allowed edges"):
// a file includes from its own folder, and from another folder only along an
// edge of kAllowedEdges. The table below and the one in ARCHITECTURE.md are
// the same list, one line each; a test keeps them equal. Read from the source
// tree (BRIMWELL_SOURCE_ROOT), so a forbidden include fails here even where
// the build would happen to find the header.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace brimwell::layout {
namespace {

namespace fs = std::filesystem;

// An include that is allowed from the files that `from` matches to the
// headers that `to` matches. Both are globs of paths from the source root in
// which `*` also matches across folders; `to` may be kDriver instead.
struct Edge {
  const char* from;
  const char* to;
};

// Any header of the store driver (<bson/…>, <mongoc/…>).
constexpr const char* kDriver = "<driver>";

// Add an edge here and as a row of the table in ARCHITECTURE.md.
constexpr Edge kAllowedEdges[] = {
    // The composition root, and the run it starts.
    {"cmd/brimwell/*", "internal/*"},
    {"internal/command/run/*", "internal/command/console/*"},
    {"internal/command/run/*", "internal/command/ledger/*"},
    {"internal/command/run/*", "internal/command/mailbox/*"},
    {"internal/command/run/*", "internal/command/output/*"},
    {"internal/command/run/*", "internal/command/pool/*"},
    {"internal/command/run/*", "internal/command/registration/*"},
    {"internal/command/run/*", "internal/command/report/*"},
    {"internal/command/run/*", "internal/command/runner/*"},
    {"internal/command/run/*", "internal/command/store_phase/*"},
    // The command's subsystems.
    {"internal/command/*", "internal/library/*"},
    {"internal/command/mailbox/*", "internal/command/console/*"},
    {"internal/command/registration/*", "internal/command/console/*"},
    {"internal/command/runner/*", "internal/command/console/*"},
    {"internal/command/runner/*", "internal/command/registration/*"},
    {"internal/command/store_phase/*", "internal/command/console/*"},
    {"internal/command/store_phase/*", "internal/model/*"},
    {"internal/command/pool/*", "internal/command/console/*"},
    {"internal/command/pool/*", "internal/command/ledger/*"},
    {"internal/command/pool/*", "internal/command/store_phase/*"},
    {"internal/command/options/*", "internal/command/console/*"},
    {"internal/command/options/*", "internal/command/mailbox/*"},
    {"internal/command/options/*", "internal/command/output/*"},
    // The domains, their repositories and the seed.
    {"internal/model/*", "internal/library/clock/*"},
    {"internal/model/*", "internal/library/context/*"},
    {"internal/model/*", "internal/library/errors/*"},
    {"internal/model/*", "internal/library/format/*"},
    {"internal/model/*", "internal/library/objectid/*"},
    {"internal/model/member/repository/*", "internal/model/member/domain/*"},
    {"internal/model/permission/repository/*", "internal/model/permission/domain/*"},
    {"internal/model/permission/seed/*", "internal/model/permission/domain/*"},
    {"internal/model/member/repository/*", "internal/library/mongo/*"},
    {"internal/model/permission/repository/*", "internal/library/mongo/*"},
    {"internal/model/*_test.cpp", "internal/*"},
    // The shared libraries; the driver only behind the store layer.
    {"internal/library/*", "internal/library/*"},
    {"internal/library/mongo/*", kDriver},
    {"internal/library/objectid/objectid.cpp", kDriver},
    // The tools and the benchmarks.
    {"tools/*", "internal/library/*"},
    {"tools/*", "internal/model/*"},
    {"tools/*", kDriver},
    {"bench/*", "internal/library/*"},
    {"bench/*", "internal/model/*"},
    // The tests.
    {"*_test.cpp", "tests/support/*"},
    {"*_test.hpp", "tests/support/*"},
    {"tests/*", "tests/*"},
    {"tests/*", "internal/library/*"},
    {"tests/*", "internal/model/*"},
    {"tests/*", "internal/command/mailbox/*"},
    {"tests/*", "internal/command/registration/*"},
    {"tests/*", "tools/peers/*"},
    {"tests/*", kDriver},
};

struct Include {
  std::string file;  // the including file, relative to the source root
  int line;
  std::string written;  // as written: "internal/command/console/log.hpp" or <bson/bson.h>
  std::string target;   // the path it names, or kDriver; empty for a header from outside the tree but the driver
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

constexpr const char* kTops[] = {"bench", "cmd", "internal", "tests", "tools"};

std::string targetOf(const std::string& written) {
  const std::string name = written.substr(1, written.size() - 2);
  if (written.front() == '<') {
    const bool driver = startsWith(name, "bson/") || startsWith(name, "mongoc/") || name == "bson.h" ||
                        name == "mongoc.h";
    return driver ? kDriver : "";
  }
  return name;
}

// Every #include of every C++ file under the tree's code folders.
std::vector<Include> includesOf(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"][^>"]+[>"]))");
  std::vector<Include> out;
  for (const char* top : kTops) {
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
          out.push_back({fs::relative(entry.path(), root).generic_string(), number, m[1].str(), targetOf(m[1].str())});
        }
      }
    }
  }
  return out;
}

// The folder a path belongs to, within which includes need no edge: a
// subsystem or a library (internal/command/mailbox, internal/library/mongo),
// a part of a domain (internal/model/permission/seed), a folder of cmd/,
// tools/ or tests/ (tests/support), or bench/ as a whole.
std::string unitOf(const std::string& path) {
  size_t depth = 2;
  if (startsWith(path, "internal/model/")) depth = 4;
  else if (startsWith(path, "internal/")) depth = 3;
  else if (startsWith(path, "bench/")) depth = 1;
  size_t end = 0;
  for (size_t i = 0; i < depth && end != std::string::npos; ++i) end = path.find('/', end == 0 ? 0 : end + 1);
  return path.substr(0, end);
}

bool matches(const char* glob, const std::string& path) { return fnmatch(glob, path.c_str(), 0) == 0; }

bool allowed(const Include& inc) {
  if (inc.target.empty()) return true;  // the standard library and the other packages
  if (inc.target != kDriver && unitOf(inc.file) == unitOf(inc.target)) return true;
  return std::any_of(std::begin(kAllowedEdges), std::end(kAllowedEdges), [&](const Edge& e) {
    return matches(e.from, inc.file) && (inc.target == kDriver ? e.to == std::string(kDriver) : matches(e.to, inc.target));
  });
}

// One line per include that no edge allows: "file:line includes target".
std::vector<std::string> violations(const std::vector<Include>& includes) {
  std::vector<std::string> out;
  for (const Include& inc : includes) {
    if (!allowed(inc)) out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.written);
  }
  return out;
}

TEST(IncludeGraph, FollowsTheAllowedEdges) {
  const fs::path source = BRIMWELL_SOURCE_ROOT;
  const std::vector<Include> includes = includesOf(source);
  ASSERT_GT(includes.size(), 100u) << "the source tree at " << source << " looks empty";
  for (const std::string& v : violations(includes)) {
    ADD_FAILURE() << v << ", which no allowed edge permits (ARCHITECTURE.md, \"Allowed edges\")";
  }
}

// The rows of the table under the heading "Allowed edges" in ARCHITECTURE.md:
// the first two cells, each one `code` span.
std::vector<std::pair<std::string, std::string>> documentedEdges(const fs::path& architecture) {
  static const std::regex kRow(R"(^\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|)");
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(architecture);
  std::string text;
  bool inSection = false;
  while (std::getline(in, text)) {
    if (startsWith(text, "#")) inSection = text.find("Allowed edges") != std::string::npos;
    std::smatch m;
    if (inSection && std::regex_search(text, m, kRow)) out.emplace_back(m[1].str(), m[2].str());
  }
  return out;
}

TEST(IncludeGraph, TheTableIsTheOneInArchitecture) {
  std::vector<std::pair<std::string, std::string>> documented =
      documentedEdges(fs::path(BRIMWELL_SOURCE_ROOT) / "ARCHITECTURE.md");
  std::vector<std::pair<std::string, std::string>> tested;
  for (const Edge& e : kAllowedEdges) tested.emplace_back(e.from, e.to);
  std::sort(documented.begin(), documented.end());
  std::sort(tested.begin(), tested.end());
  std::vector<std::pair<std::string, std::string>> onlyTested, onlyDocumented;
  std::set_difference(tested.begin(), tested.end(), documented.begin(), documented.end(),
                      std::back_inserter(onlyTested));
  std::set_difference(documented.begin(), documented.end(), tested.begin(), tested.end(),
                      std::back_inserter(onlyDocumented));
  for (const auto& [from, to] : onlyTested) ADD_FAILURE() << from << " -> " << to << " is not in ARCHITECTURE.md";
  for (const auto& [from, to] : onlyDocumented) ADD_FAILURE() << from << " -> " << to << " is not in kAllowedEdges";
}

// Each include is judged as the source tree's are, in a small tree of one
// file: one the table does not allow is named by file and line, one it
// allows passes.
TEST(IncludeGraph, AnIncludeNoEdgeAllowsIsNamedByFileAndLine) {
  const struct {
    const char* file;
    const char* include;
    bool allowed;
  } cases[] = {
      {"internal/command/output/output.cpp", "\"cmd/brimwell/main.hpp\"", false},
      {"tools/peers/server.cpp", "\"cmd/brimwell/main.hpp\"", false},
      {"internal/command/mailbox/mailbox_poll.cpp", "\"internal/command/registration/registration.hpp\"", false},
      {"internal/command/mailbox/mailbox_poll.cpp", "\"internal/command/console/log.hpp\"", true},
      {"internal/command/output/output.cpp", "\"internal/command/store_phase/store_phase.hpp\"", false},
      {"internal/command/store_phase/store_phase.cpp", "\"internal/command/mailbox/mail_watch.hpp\"", false},
      {"internal/command/ledger/ledger.cpp", "\"internal/command/console/log.hpp\"", false},
      {"internal/command/mailbox/mailbox_poll.cpp", "\"internal/command/options/settings.hpp\"", false},
      {"tests/cli/full_run_test.cpp", "\"internal/command/options/settings.hpp\"", false},
      {"internal/command/registration/registration.cpp", "\"internal/command/mailbox/mailbox_poll.hpp\"", false},
      {"internal/command/report/run_report.cpp", "\"internal/command/output/output.hpp\"", false},
      {"internal/command/report/report_file.cpp", "\"internal/library/file/output_file.hpp\"", true},
      {"internal/library/text/outside_text.cpp", "\"internal/command/console/log.hpp\"", false},
      {"internal/library/text/outside_text.cpp", "\"internal/model/member/domain/errors.hpp\"", false},
      {"internal/command/console/log.cpp", "<mongoc/mongoc.h>", false},
      {"cmd/brimwell/main.cpp", "<bson/bson.h>", false},
      {"internal/library/objectid/objectid.hpp", "<bson/bson.h>", false},
      {"internal/library/objectid/objectid.cpp", "<bson/bson.h>", true},
      {"internal/model/member/domain/entity/member.hpp", "\"internal/library/mongo/doc-db.hpp\"", false},
      {"internal/model/member/domain/repository/member_repository.hpp", "\"internal/library/mongo/doc-db.hpp\"",
       false},
      {"internal/model/permission/seed/apply.cpp", "\"internal/model/permission/repository/codec.hpp\"", false},
      {"internal/model/permission/repository/codec.cpp", "\"internal/model/member/domain/errors.hpp\"", false},
      {"internal/model/member/domain/errors_test.cpp", "\"internal/library/mongo/doc-db.hpp\"", true},
      {"internal/command/console/log.cpp", "\"tests/support/process.hpp\"", false},
      {"internal/command/console/log_test.cpp", "\"tests/support/process.hpp\"", true},
      {"internal/command/run/run.cpp", "\"internal/command/store_phase/store_phase.hpp\"", true},
      {"internal/command/run/run.cpp", "\"internal/command/options/settings.hpp\"", false},
      {"internal/command/run/run.hpp", "\"cmd/brimwell/root_settings.hpp\"", false},
      {"internal/command/store_phase/store_phase.cpp", "\"internal/command/run/peers.hpp\"", false},
  };
  std::string pattern = (fs::temp_directory_path() / "include-graph-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  for (const auto& c : cases) {
    for (const char* top : kTops) fs::remove_all(root / top);
    fs::create_directories((root / c.file).parent_path());
    std::ofstream(root / c.file) << "// a file\n\n#include <string>\n#include " << c.include << "\n";
    const std::vector<std::string> found = violations(includesOf(root));
    if (c.allowed) {
      EXPECT_TRUE(found.empty()) << c.file << " with " << c.include << ": " << ::testing::PrintToString(found);
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.file << " with " << c.include << ": " << ::testing::PrintToString(found);
    EXPECT_EQ(found[0], std::string(c.file) + ":4 includes " + c.include);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace brimwell::layout
