#include "internal/command/report/report_file.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The report may not take the place of a file the run keeps: the result
// file or the accounts file, by any of their names.
TEST(ReportFileTest, APathThatNamesAnotherFileOfTheRunIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("brimwell-report-file-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "pool.jsonl") << "{}\n";
  fs::create_symlink("pool.jsonl", dir / "pool-link");
  const std::string out = (dir / "admins.json").string();
  const std::string pool = (dir / "pool.jsonl").string();
  const struct {
    std::string report;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {(dir / "report.json").string(), ""},
      {out, "is the -output-file too"},
      {(dir / "sub" / ".." / "admins.json").string(), "is the -output-file too"},
      {pool, "is the -accounts file too"},
      {(dir / "pool-link").string(), "is the -accounts file too"},
      {(dir / "sub").string(), "report file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    errors::Error err = checkReportPath(c.report, out, pool);
    if (*c.refusal == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.refusal));
    }
  }
  EXPECT_FALSE(checkReportPath((dir / "report.json").string(), "", ""));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brimwell::cmd
