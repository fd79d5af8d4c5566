#include "internal/command/report/step_summary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/command/report/run_report.hpp"
#include "tests/support/capture.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readAll(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

class StepSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimwell-step-summary-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST(WorkflowCommandTest, EscapesWhatTheRunnerWouldParse) {
  EXPECT_EQ(workflowCommandData("50% done\r\nnext :: a, b"), "50%25 done%0D%0Anext :: a, b");
  EXPECT_EQ(workflowCommandProperty("50% a:b, c\n"), "50%25 a%3Ab%2C c%0A");
  // A message that holds "::" and a line end stays one annotation: nothing
  // after its line end can start a command of its own.
  const std::string line = workflowErrorLine("poll OTP: 100% gone\n::error::forged");
  EXPECT_EQ(line, "::error title=brimwell::poll OTP: 100%25 gone%0A::error::forged\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(StepSummaryMarkdownTest, SaysHowEachAccountEndedAndWhatTheStoreDid) {
  ReportRecord r;
  r.run.exitStatus = 1;
  r.run.message = "k6+2@example.test: poll OTP: OTP not seen within 10s";
  r.accounts = {{"k6+1@example.test", "u1", AccountEnd::kConfirmed, "", "", 120, {}},
                {"k6+2@example.test", "u2", AccountEnd::kFailed, "poll OTP", "OTP not seen | <b>within</b> 10s", {}, {}},
                {"k6+3@example.test", "", AccountEnd::kNotStarted, "", "", {}, {}}};
  r.store = {12, 7, "tn_1", SeedRecord{26, 5, 42, ""}, ""};
  r.mailboxRequests = 9;
  const std::string md = stepSummaryMarkdown(r);
  EXPECT_THAT(md, HasSubstr("### brimwell: failed (status 1)\n"));
  EXPECT_THAT(md, HasSubstr("> k6+2@example.test: poll OTP: OTP not seen within 10s\n"));
  EXPECT_THAT(md, HasSubstr("3 accounts: 1 confirmed, 1 failed, 1 not_started\n"));
  EXPECT_THAT(md, HasSubstr("| k6+1@example.test | u1 | confirmed |\n"));
  EXPECT_THAT(md, HasSubstr("| k6+2@example.test | u2 | failed at poll OTP: OTP not seen \\| &lt;b&gt;within&lt;/b&gt; 10s |\n"));
  EXPECT_THAT(md, HasSubstr("| k6+3@example.test | — | not_started |\n"));
  EXPECT_THAT(md, HasSubstr("Store: 12 operations in 7 round trips, tenant_id tn_1, seed report catalog=26 roles=5 "
                            "role_perms=42.\n"));
  EXPECT_THAT(md, HasSubstr("Mailbox: 9 requests.\n"));
}

TEST(StepSummaryMarkdownTest, ACheckListsItsPeersAndAManyAccountRunShowsItsFailuresFirst) {
  ReportRecord check;
  check.run.check = true;
  check.run.message = "check: every peer ok";
  check.checks = {{"mailbox", "MailHog at http://127.0.0.1:8025 ok"}, {"service", "at http://x ok"}};
  const std::string md = stepSummaryMarkdown(check);
  EXPECT_THAT(md, HasSubstr("### brimwell -check: passed\n"));
  EXPECT_THAT(md, HasSubstr("- mailbox MailHog at http://127.0.0.1:8025 ok\n- service at http://x ok\n\n"));
  EXPECT_THAT(md, Not(HasSubstr("Store:")));
  EXPECT_THAT(md, ::testing::EndsWith("ok\n\n"));

  ReportRecord many;
  for (size_t i = 0; i < kSummaryAccountRows + 10; ++i) {
    many.accounts.push_back({"k6+" + std::to_string(i) + "@example.test", "u", AccountEnd::kConfirmed, "", "", {}, {}});
  }
  many.accounts.back().end = AccountEnd::kFailed;
  const std::string rows = stepSummaryMarkdown(many);
  EXPECT_THAT(rows, HasSubstr("| k6+59@example.test | u | failed |"));
  EXPECT_THAT(rows, HasSubstr("\n10 more in the report (-report).\n"));
}

// The summary and the annotation of a failed run, through the report's end:
// the run's secrets, planted in every place text reaches, come out masked.
TEST_F(StepSummaryTest, AFailedRunAppendsItsSummaryAndAnnotatesWithNoSecretInEither) {
  const std::string summary = path("summary.md");
  { std::ofstream(summary) << "earlier step\n"; }
  ReportSettings s;
  s.stepSummary = summary;
  s.annotateFailure = true;
  s.mask = text::Masker({"Pass-Word#1", "INV-7777", "mail-Secret"});
  RunReport report;
  report.Start(s);
  report.Registering("k6+pass-word#1@example.test");
  report.Failed("k6+pass-word#1@example.test", "register", "HTTP 400: invite INV-7777 rejected");
  report.TenantID("tn_mail-Secret");
  testsupport::OutputCapture out;
  ASSERT_FALSE(report.Finish(1, "register: HTTP 400: 100% bad\nmailbox mail-secret :: invite inv-7777", {}));
  out.Stop();
  const std::string md = readAll(summary);
  EXPECT_EQ(md.rfind("earlier step\n", 0), 0u) << "appended, not replaced";
  EXPECT_THAT(md, HasSubstr("### brimwell: failed (status 1)"));
  EXPECT_EQ(out.Stdout(),
            "::error title=brimwell::register: HTTP 400: 100%25 bad%0Amailbox ****** :: invite ******\n");
  for (const std::string& text : {md, out.Stdout()}) {
    for (const char* secret : {"Pass-Word#1", "pass-word#1", "INV-7777", "inv-7777", "mail-Secret", "mail-secret"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(StepSummaryTest, ASucceededRunWritesNoAnnotationAndASummaryThatCannotBeWrittenIsTheError) {
  ReportSettings s;
  s.stepSummary = path("summary.md");
  s.annotateFailure = true;
  RunReport report;
  report.Start(s);
  testsupport::OutputCapture out;
  ASSERT_FALSE(report.Finish(0, "the store was written", {}));
  out.Stop();
  EXPECT_EQ(out.Stdout(), "");
  EXPECT_THAT(readAll(s.stepSummary), HasSubstr("### brimwell: succeeded"));
  struct stat st;
  ASSERT_EQ(stat(s.stepSummary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::create_symlink(s.stepSummary, path("link.md"));
  EXPECT_THAT(appendStepSummary(path("link.md"), "x").Message(), HasSubstr("step summary: "));
  EXPECT_THAT(appendStepSummary(path("missing/summary.md"), "x").Message(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace brimwell::cmd
