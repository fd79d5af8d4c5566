#include "internal/command/report/report_json.hpp"

#include <time.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace brimwell::cmd {
namespace {

using Json = nlohmann::ordered_json;

// Empty text as null: a value not known (yet).
Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json accountJSON(const AccountRecord& a) {
  Json waits = Json::array();
  for (const RateLimitWaitRecord& w : a.rateLimitWaits) {
    waits.push_back(Json{{"step", w.step}, {"status", w.status}, {"wait_ms", w.waitMs}});
  }
  return Json{
      {"address", a.address},
      {"uid", textOrNull(a.uid)},
      {"end", accountEndName(a.end)},
      {"step", textOrNull(a.step)},
      {"message", textOrNull(a.message)},
      {"time_to_confirm_ms", a.timeToConfirmMs ? Json(*a.timeToConfirmMs) : Json(nullptr)},
      {"rate_limit_waits", std::move(waits)},
  };
}

Json storeJSON(const StoreRecord& s) {
  Json seed = nullptr;
  if (s.seed) {
    seed = Json{{"catalog", s.seed->catalog},
                {"roles", s.seed->roles},
                {"role_perms", s.seed->rolePerms},
                {"repaired", textOrNull(s.seed->repaired)}};
  }
  return Json{{"operations", s.operations},
              {"round_trips", s.roundTrips},
              {"tenant_id", textOrNull(s.tenantID)},
              {"seed_report", std::move(seed)},
              {"role_id", textOrNull(s.roleID)}};
}

}  // namespace

std::string_view accountEndName(AccountEnd end) {
  switch (end) {
    case AccountEnd::kNotStarted: return "not_started";
    case AccountEnd::kUnfinished: return "unfinished";
    case AccountEnd::kConfirmed: return "confirmed";
    case AccountEnd::kReused: return "reused";
    case AccountEnd::kRecovered: return "recovered";
    case AccountEnd::kStranded: return "stranded";
    case AccountEnd::kFailed: return "failed";
  }
  return "unfinished";
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char date[32];
  const size_t n = strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char text[48];
  snprintf(text, sizeof text, "%.*s.%03dZ", static_cast<int>(n), date, static_cast<int>(millis));
  return text;
}

std::string reportJSON(const ReportRecord& record) {
  const RunRecord& run = record.run;
  Json accounts = Json::array();
  for (const AccountRecord& a : record.accounts) accounts.push_back(accountJSON(a));
  Json checks = Json::array();
  for (const CheckRecord& c : record.checks) checks.push_back(Json{{"peer", c.peer}, {"result", c.result}});
  Json doc{
      {"report", kReportVersion},
      {"run",
       Json{{"version", run.version},
            {"started_at", rfc3339UTC(run.startedAt)},
            {"ended_at", rfc3339UTC(run.endedAt)},
            {"exit_status", run.exitStatus},
            {"signal", run.signal ? Json(*run.signal) : Json(nullptr)},
            {"message", run.message},
            {"dry_run", run.dryRun},
            {"check", run.check}}},
      {"accounts", std::move(accounts)},
      {"store", storeJSON(record.store)},
      {"mailbox", Json{{"requests", record.mailboxRequests}}},
      {"checks", std::move(checks)},
  };
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace brimwell::cmd
