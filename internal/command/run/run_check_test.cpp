// -check driven through fake peers: each peer's check in a run's order and
// nothing else (no registration, no store write, no result, no accounts
// file); the first failure is its end, and the report records the checks
// that passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/command/run/account_records.hpp"
#include "internal/command/run/peers.hpp"
#include "internal/command/run/run.hpp"
#include "internal/command/run/run_settings.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Which peer fails its check.
enum class Failing { kNone, kStore, kMailbox, kService };

class CheckedService final : public Service {
 public:
  explicit CheckedService(bool fails) : fails_(fails) {}
  errors::Result<registerResp> Register(const context::Context&, const std::string&, std::string_view,
                                        const RateLimitObserver&) override {
    ++registrations;
    return errors::New("no registration in a check");
  }
  errors::Error Confirm(const context::Context&, const std::string&, const std::string&, std::string_view,
                        const RateLimitObserver&) override {
    ++confirms;
    return errors::New("no confirm in a check");
  }
  errors::Error Check(const context::Context&) override {
    ++checks;
    return fails_ ? errors::New("HTTP 404: not found") : errors::Error{};
  }
  int registrations = 0, confirms = 0, checks = 0;

 private:
  bool fails_;
};

class CheckedMailbox final : public Mailbox {
 public:
  explicit CheckedMailbox(bool fails) : fails_(fails) {}
  errors::Error Note(const context::Context&, const std::vector<std::string>& addresses) override {
    noted = addresses;
    return fails_ ? errors::New("the mailbox refused the login (HTTP 401)") : errors::Error{};
  }
  errors::Error WatchSince(const context::Context&, const std::vector<std::string>&,
                           const std::vector<int64_t>&) override {
    return errors::New("no watch in a check");
  }
  errors::Result<FoundCode> Poll(const context::Context&, std::chrono::nanoseconds) override {
    return errors::New("no poll in a check");
  }
  PollResults Look(const context::Context&, const std::vector<std::string>&) override { return {}; }
  errors::Error Delete(const context::Context&, const std::string&) override {
    ++deletes;
    return {};
  }
  int64_t LookRequests() const override { return 0; }
  std::string Name() const override { return "MailHog"; }
  std::vector<std::string> noted;
  int deletes = 0;

 private:
  bool fails_;
};

class CheckedStore final : public Store {
 public:
  explicit CheckedStore(bool fails) : fails_(fails) {}
  void Open(const context::Context&, const mongo::Conf&, bool) override { opened = true; }
  errors::Error TakeSeedLock(const context::Context&) override {
    ++writes;
    return {};
  }
  errors::Error ReleaseSeedLock() override { return {}; }
  errors::Result<std::string> ResolveTenantID(const context::Context&, const std::string&) override {
    return std::string("tn_1");
  }
  errors::Result<SeededTenant> SeedRoles(const context::Context&, const std::string&,
                                         const std::vector<std::string>&) override {
    ++writes;
    return SeededTenant{};
  }
  errors::Result<std::string> AssignAdmins(const context::Context&, const std::string&,
                                           const std::vector<std::string>&, const SeededTenant&) override {
    ++writes;
    return std::string("role");
  }
  errors::Result<int64_t> RevokeAdmins(const context::Context&, const mongo::Conf&, const std::string&,
                                       const std::vector<std::string>&) override {
    ++writes;
    return int64_t{0};
  }
  errors::Result<std::string> CheckRights(const context::Context&, const mongo::Conf&, bool) override {
    if (fails_) return errors::New("the login k6@admin may not: roles: insert");
    return std::string("no login: the server decides the rights");
  }
  bool opened = false;
  int writes = 0;

 private:
  bool fails_;
};

TEST(RunCheckTest, EachPeerIsCheckedInTurnAndNothingChanges) {
  const fs::path dir = fs::temp_directory_path() / ("brimwell-run-check-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const struct {
    Failing failing;
    int status;
    std::string message;
    size_t passed;  // options, accounts file, store, mailbox, service
  } cases[] = {
      {Failing::kNone, 0, "check: every check passed; nothing was registered, written or deleted", 5},
      {Failing::kStore, 1, "store: the login k6@admin may not: roles: insert", 2},
      {Failing::kMailbox, 1, "mailbox: the mailbox refused the login (HTTP 401)", 3},
      {Failing::kService, 1, "service: HTTP 404: not found", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunSettings s;
    s.check = true;
    s.report.check = true;
    s.report.annotateFailure = false;
    s.report.path = (dir / "report.json").string();
    s.service.baseURL = "http://service.test";
    s.service.tenant = "acme";
    s.output = {"json", (dir / "result.json").string(), "brimwell-admins"};
    s.ledger.path = (dir / "accounts.jsonl").string();
    s.email = "k6@example.test";
    s.count = 2;
    s.timeout = 30s;
    s.store.Database = "brimwell";
    CheckedService service(c.failing == Failing::kService);
    CheckedMailbox mailbox(c.failing == Failing::kMailbox);
    CheckedStore store(c.failing == Failing::kStore);
    RunReport report;
    RunSeams seams{&service, &mailbox, &store, openLedgerRecords, [] { return int64_t{0}; }, {},
                   [] { return ReportFigures{}; }};
    cmd::Run run(s, seams, report);
    const RunEnd end = run.Execute();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.message, c.message);
    EXPECT_EQ(service.registrations + service.confirms, 0);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(mailbox.deletes, 0);
    EXPECT_TRUE(store.opened);
    EXPECT_FALSE(fs::exists(s.output.file));
    EXPECT_FALSE(fs::exists(s.ledger.path));
    const ReportRecord record = report.Record(end.status, end.message, {});
    EXPECT_TRUE(record.run.check);
    EXPECT_EQ(record.checks.size(), c.passed);
    EXPECT_EQ(record.store.tenantID, "tn_1");
    if (c.failing == Failing::kNone) {
      EXPECT_EQ(mailbox.noted, (std::vector<std::string>{"k6+1@example.test", "k6+2@example.test"}));
      EXPECT_EQ(service.checks, 1);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brimwell::cmd
