#include "internal/command/report/run_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/command/report/report_json.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Json = nlohmann::json;

ReportSettings Settings(const std::string& path = "") {
  ReportSettings s;
  s.path = path;
  s.version = "brimwell 0.1.0 (commit 0123456789ab, built 2027-01-04)";
  s.mask = text::Masker({"Pass-Word#1", "INV-7777"});
  return s;
}

Json Parsed(const RunReport& report, int status = 0, std::string_view message = "done") {
  return Json::parse(reportJSON(report.Record(status, message, {11, 8, 5})));
}

// Each account's notes, in the order a run makes them, and where the report
// says it ended.
TEST(RunReportTest, EachAccountEndsWhereItsNotesLeaveIt) {
  const struct {
    const char* name;
    std::function<void(RunReport&, const std::string&)> notes;
    const char* end;
    Json step;
    Json message;
    bool timed;
  } cases[] = {
      {"planned only", [](RunReport&, const std::string&) {}, "not_started", nullptr, nullptr, false},
      {"registered, waiting for mail",
       [](RunReport& r, const std::string& a) {
         r.Registering(a);
         r.Registered(a, "u1");
       },
       "unfinished", "poll OTP", nullptr, false},
      {"confirmed",
       [](RunReport& r, const std::string& a) {
         r.Registering(a);
         r.Registered(a, "u1");
         r.Confirming(a);
         r.Confirmed(a);
       },
       "confirmed", nullptr, nullptr, true},
      {"confirmed without this run's registration",
       [](RunReport& r, const std::string& a) {
         r.Confirming(a);
         r.Confirmed(a);
       },
       "recovered", nullptr, nullptr, false},
      {"failed in the poll",
       [](RunReport& r, const std::string& a) {
         r.Registering(a);
         r.Registered(a, "u1");
         r.Failed(a, "poll OTP", "OTP not seen within 10s");
       },
       "failed", "poll OTP", "OTP not seen within 10s", false},
      {"reused", [](RunReport& r, const std::string& a) { r.Reused(a, "u1"); }, "reused", nullptr, nullptr, false},
      {"stranded", [](RunReport& r, const std::string& a) { r.Stranded(a, "u1", "no code mail"); }, "stranded",
       nullptr, "no code mail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport report;
    report.Start(Settings());
    report.Planned({"k6+1@example.test", "k6+2@example.test"});
    c.notes(report, "k6+2@example.test");
    const Json doc = Parsed(report);
    ASSERT_EQ(doc["accounts"].size(), 2u);
    EXPECT_EQ(doc["accounts"][0]["address"], "k6+1@example.test");
    EXPECT_EQ(doc["accounts"][0]["end"], "not_started");
    const Json& a = doc["accounts"][1];
    EXPECT_EQ(a["address"], "k6+2@example.test");
    EXPECT_EQ(a["end"], c.end);
    EXPECT_EQ(a["step"], c.step);
    EXPECT_EQ(a["message"], c.message);
    EXPECT_EQ(a["time_to_confirm_ms"].is_number_integer(), c.timed) << a.dump();
    if (c.timed) {
      EXPECT_GE(a["time_to_confirm_ms"].get<int64_t>(), 0);
    }
  }
}

TEST(RunReportTest, TheDocumentCarriesTheRunTheStoreAndTheMailbox) {
  RunReport report;
  report.Start(Settings(), std::chrono::system_clock::time_point(1767225600123ms));
  report.Registering("a@example.test");
  report.RateLimitWait("a@example.test", "register", 429, 1500ms);
  report.Registered("a@example.test", "u1");
  report.Confirmed("a@example.test");
  report.TenantID("tn_1");
  report.Seeded({26, 5, 42, ""});
  report.Granted("0123456789abcdef01234567");
  const Json doc = Parsed(report, 0, "tenant_admin assigned");
  EXPECT_EQ(doc["report"], kReportVersion);
  EXPECT_EQ(doc["run"]["version"], "brimwell 0.1.0 (commit 0123456789ab, built 2027-01-04)");
  EXPECT_EQ(doc["run"]["started_at"], "2026-01-01T00:00:00.123Z");
  EXPECT_THAT(doc["run"]["ended_at"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
  EXPECT_EQ(doc["run"]["exit_status"], 0);
  EXPECT_TRUE(doc["run"]["signal"].is_null());
  EXPECT_EQ(doc["run"]["message"], "tenant_admin assigned");
  EXPECT_EQ(doc["accounts"][0]["rate_limit_waits"],
            Json::parse(R"([{"step":"register","status":429,"wait_ms":1500}])"));
  EXPECT_EQ(doc["store"], Json::parse(R"({"operations":11,"round_trips":8,"tenant_id":"tn_1",
      "seed_report":{"catalog":26,"roles":5,"role_perms":42,"repaired":null},
      "role_id":"0123456789abcdef01234567"})"));
  EXPECT_EQ(doc["mailbox"]["requests"], 5);
}

TEST(RunReportTest, TimesBeforeTheEpochKeepTheirMilliseconds) {
  EXPECT_EQ(rfc3339UTC(std::chrono::system_clock::time_point(-1ms)), "1969-12-31T23:59:59.999Z");
}

// Every message of the report goes through the masker, whatever case the
// text that quotes a secret uses.
TEST(RunReportTest, SecretsInMessagesAreMasked) {
  const struct {
    const char* where;
    std::function<void(RunReport&)> plant;
  } cases[] = {
      {"a failure",
       [](RunReport& r) { r.Failed("a@example.test", "register", R"(HTTP 400: {"password":"pass-word#1"})"); }},
      {"a stranded account", [](RunReport& r) { r.Stranded("a@example.test", "u", "invite inv-7777 expired"); }},
      {"the run's message", [](RunReport&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    RunReport report;
    report.Start(Settings());
    c.plant(report);
    const std::string text = reportJSON(report.Record(1, "register: invite_code=INV-7777 password=Pass-Word#1", {}));
    for (const char* secret : {"Pass-Word#1", "pass-word#1", "INV-7777", "inv-7777"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    EXPECT_THAT(text, HasSubstr("******"));
  }
}

TEST(RunReportTest, FinishWritesAPrivateFileOnceAndNothingWhenOff) {
  const fs::path dir = fs::temp_directory_path() / ("brimwell-run-report-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "report.json").string();

  RunReport off;
  EXPECT_FALSE(off.Finish(1, "failed", {}));
  EXPECT_FALSE(fs::exists(path));

  RunReport report;
  report.Start(Settings(path));
  ASSERT_FALSE(report.Finish(1, "seed roles: boom", {3, 2, 1}));
  EXPECT_FALSE(report.Finish(0, "a later end", {}));
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  const Json doc = Json::parse(text.str());
  EXPECT_EQ(doc["run"]["exit_status"], 1) << "the first end is the one written";
  EXPECT_EQ(doc["run"]["message"], "seed roles: boom");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brimwell::cmd
