// The run driven through fake peers: what an accounts file holds before the
// run, against what fails, gives the end the run returns and what the
// report and the file hold after it.
#include "internal/command/run/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/run/account_records.hpp"
#include "internal/command/run/peers.hpp"
#include "internal/command/run/run_end.hpp"
#include "internal/command/run/run_settings.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What goes wrong in a case.
enum class Fault {
  kNone,
  kServiceRefuses,  // every registration and confirm is refused
  kNoMail,          // no code mail ever comes
  kStoreFails,      // the seed's write fails
  kSignal,          // a signal ends the process during the store phase
};

// A clock that the fakes and the run share, in the records' milliseconds.
constexpr int64_t kNow = 1'780'000'000'000;

errors::Error refusal() {
  auto detail = std::make_shared<ServiceRefusal>();
  detail->status = 400;
  detail->code = 400100;
  detail->message = "invite refused";
  return errors::WithDetail("HTTP 400: invite refused", detail);
}

class FakeService final : public Service {
 public:
  explicit FakeService(Fault fault) : fault_(fault) {}

  errors::Result<registerResp> Register(const context::Context&, const std::string& email, std::string_view,
                                        const RateLimitObserver&) override {
    std::lock_guard<std::mutex> hold(mu_);
    registered.push_back(email);
    if (fault_ == Fault::kServiceRefuses) return refusal();
    registerResp reg;
    reg.UID = "uid-" + email;
    reg.ChallengeID = "challenge-" + email;
    reg.ExpiresIn = 600;
    return reg;
  }

  errors::Error Confirm(const context::Context&, const std::string& challengeID, const std::string& code,
                        std::string_view, const RateLimitObserver&) override {
    std::lock_guard<std::mutex> hold(mu_);
    confirmed.push_back(challengeID);
    if (fault_ == Fault::kServiceRefuses) return refusal();
    if (code != "123456") return errors::New("wrong code");
    return {};
  }

  errors::Error Check(const context::Context&) override {
    std::lock_guard<std::mutex> hold(mu_);
    ++checks;
    if (fault_ == Fault::kServiceRefuses) return refusal();
    return {};
  }

  std::vector<std::string> registered;
  std::vector<std::string> confirmed;  // challenge ids
  int checks = 0;

 private:
  Fault fault_;
  std::mutex mu_;
};

// Every watched address's code is there at once, unless no mail comes.
class FakeMailbox final : public Mailbox {
 public:
  explicit FakeMailbox(Fault fault) : fault_(fault) {}

  errors::Error Note(const context::Context&, const std::vector<std::string>& addresses) override {
    watched = addresses;
    ++watches;
    return {};
  }
  errors::Error WatchSince(const context::Context&, const std::vector<std::string>& addresses,
                           const std::vector<int64_t>&) override {
    watched = addresses;
    ++watches;
    return {};
  }
  errors::Result<FoundCode> Poll(const context::Context&, std::chrono::nanoseconds timeout) override {
    if (fault_ == Fault::kNoMail) return format::Errorf("OTP not seen within %v: %w", timeout, ErrOTPNotSeen);
    return FoundCode{"123456", "mail-" + watched.at(0)};
  }
  PollResults Look(const context::Context&, const std::vector<std::string>& waiting) override {
    PollResults results;
    if (fault_ == Fault::kNoMail) return results;
    for (const std::string& address : waiting) results.emplace(address, FoundCode{"123456", "mail-" + address});
    return results;
  }
  errors::Error Delete(const context::Context&, const std::string&) override { return {}; }
  int64_t LookRequests() const override { return 0; }
  std::string Name() const override { return "MailHog"; }

  std::vector<std::string> watched;
  int watches = 0;

 private:
  Fault fault_;
};

class FakeStore final : public Store {
 public:
  // `onSeed` runs as the seed starts (a signal arriving then, say).
  FakeStore(Fault fault, std::function<void()> onSeed) : fault_(fault), onSeed_(std::move(onSeed)) {}

  void Open(const context::Context&, const mongo::Conf&, bool) override { opened = true; }
  errors::Error TakeSeedLock(const context::Context&) override {
    locked = true;
    return {};
  }
  errors::Error ReleaseSeedLock() override {
    locked = false;
    return {};
  }
  errors::Result<std::string> ResolveTenantID(const context::Context&, const std::string&) override {
    return std::string("tenant-1");
  }
  errors::Result<SeededTenant> SeedRoles(const context::Context&, const std::string&,
                                         const std::vector<std::string>& uids) override {
    if (onSeed_) onSeed_();
    if (fault_ == Fault::kStoreFails) return errors::New("mongo: upsert: connection reset");
    seededFor = uids;
    SeededTenant seeded;
    seeded.AdminRoleID = "role-1";
    return seeded;
  }
  errors::Result<std::string> AssignAdmins(const context::Context&, const std::string&,
                                           const std::vector<std::string>&, const SeededTenant& seeded) override {
    return seeded.AdminRoleID;
  }
  errors::Result<int64_t> RevokeAdmins(const context::Context&, const mongo::Conf&, const std::string&,
                                       const std::vector<std::string>& uids) override {
    return static_cast<int64_t>(uids.size());
  }
  errors::Result<std::string> CheckRights(const context::Context&, const mongo::Conf&, bool) override {
    if (fault_ == Fault::kStoreFails) return errors::New("the login k6@admin may not: roles: insert");
    return std::string("no login: the server decides the rights");
  }

  std::atomic<bool> opened{false};
  std::atomic<bool> locked{false};
  std::vector<std::string> seededFor;

 private:
  Fault fault_;
  std::function<void()> onSeed_;
};

// What the accounts file holds before the run.
enum class Kept {
  kNoFile,
  kAllConfirmed,      // k6+1 and k6+2 confirmed
  kSomeUnconfirmed,   // k6+1 confirmed, k6+2 registered and not confirmed
  kStranded,          // k6+1 confirmed, k6+2 stranded
};

std::string address(int n) { return format::Sprintf("k6+%d@example.test", n); }

std::string stateName(AccountState state) {
  switch (state) {
    case AccountState::kConfirmed: return "confirmed";
    case AccountState::kStranded: return "stranded";
    case AccountState::kClaimed: return "claimed";
    case AccountState::kTaken: return "taken";
    default: return "registered";  // registered or confirming: not confirmed yet
  }
}

// Names the scratch folder to the child process of a death test. The child
// runs the test again from its start and ends with _Exit, never reaching
// TearDown: it works in the folder of the process that started it, which
// that process removes.
constexpr const char* kScratchVariable = "BRIMWELL_RUN_TEST_SCRATCH";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* started = std::getenv(kScratchVariable)) {
      dir_ = started;
    } else {
      dir_ = fs::temp_directory_path() /
             ("brimwell-run-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      setenv(kScratchVariable, dir_.c_str(), 1);
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv(kScratchVariable);
  }

  RunSettings settings(Kept kept) const {
    RunSettings s;
    s.service.baseURL = "http://service.test";
    s.service.tenant = "acme";
    s.service.invite = "INV-1";
    s.service.password = "Admin-Pw-1";
    s.mail.pollTimeout = 200ms;
    s.mail.pollPause = 5ms;
    s.mail.runTimeoutName = "-timeout 30s";
    s.runner.parallel = 8;
    s.runner.otpTimeout = 200ms;
    s.runner.pollPause = 5ms;
    s.runner.roundGap = 1ms;
    s.runner.deadlinePassed = otpNotSeenBeforeDeadline("-timeout 30s");
    s.output = {"json", (dir_ / "result.json").string(), "brimwell-admins"};
    s.report.path = (dir_ / "report.json").string();
    s.report.version = "brimwell test";
    s.email = "k6@example.test";
    s.count = 2;
    s.timeout = 30s;
    s.store.Database = "brimwell";
    if (kept != Kept::kNoFile) {
      s.ledger.path = (dir_ / "accounts.jsonl").string();
      s.ledger.base = s.service.baseURL;
      s.ledger.tenant = s.service.tenant;
      s.ledger.database = s.store.Database;
      s.ledger.email = s.email;
      s.ledger.password = s.service.password;
    }
    return s;
  }

  // Writes the accounts file as an earlier run left it.
  void keep(const RunSettings& s, Kept kept) const {
    if (kept == Kept::kNoFile) return;
    auto ledger = Ledger::Open(context::Context::Background(), s.ledger, {});
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    for (int n = 1; n <= 2; ++n) {
      LedgerAccount a;
      a.email = address(n);
      a.number = n;
      a.uid = "uid-" + a.email;
      a.challengeID = "challenge-" + a.email;
      a.registeredAt = kNow - 1000;
      a.expiresIn = 600;
      ASSERT_FALSE((*ledger)->Registered(a));
      if (n == 1 || kept == Kept::kAllConfirmed) {
        ASSERT_FALSE((*ledger)->Confirmed(a.email, true));
      }
    }
    if (kept == Kept::kStranded) {
      ASSERT_FALSE((*ledger)->Stranded(address(2), "no code mail for it"));
    }
  }

  // The accounts file's accounts after the run, as "address:state".
  std::set<std::string> keptAfter(const RunSettings& s) const {
    std::set<std::string> out;
    if (s.ledger.path.empty()) return out;
    LedgerSettings read = s.ledger;
    read.readOnly = true;
    auto ledger = Ledger::Open(context::Context::Background(), read, {});
    EXPECT_TRUE(ledger.ok()) << ledger.error().Message();
    if (!ledger.ok()) return out;
    for (const LedgerAccount& a : (*ledger)->accounts()) out.insert(a.email + ":" + stateName(a.state));
    return out;
  }

  // The run of `s` through the fakes, with its records opened by `records`, to its end.
  static RunEnd execute(const RunSettings& s, Service& service, Mailbox& mailbox, Store& store, RunReport& report,
                        OpenRecords records = openLedgerRecords) {
    RunSeams seams{&service, &mailbox, &store, std::move(records), [] { return kNow; }, {}};
    cmd::Run run(s, seams, report);
    return run.Execute();
  }

  nlohmann::json reportFile() const {
    std::ifstream in(dir_ / "report.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }

  fs::path dir_;
};

// The report's accounts as "address:end".
std::set<std::string> reportedAccounts(const ReportRecord& record) {
  std::set<std::string> out;
  for (const AccountRecord& a : record.accounts) out.insert(a.address + ":" + std::string(accountEndName(a.end)));
  return out;
}

const char* faultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "nothing fails";
    case Fault::kServiceRefuses: return "the service refuses";
    case Fault::kNoMail: return "no mail comes";
    case Fault::kStoreFails: return "the store fails";
    case Fault::kSignal: return "a signal";
  }
  return "";
}

// -check makes each peer's check in a run's order and nothing else: no
// registration, no store write, no result, no accounts file; the first
// failure is its end, and the report records the checks that passed.
TEST_F(RunTest, ACheckAsksEveryPeerAndChangesNothing) {
  const struct {
    Fault fault;
    int status;
    std::string message;
    size_t passed;  // checks in the report: options, accounts file, store, mailbox, service
  } cases[] = {
      {Fault::kNone, 0, "check: every check passed; nothing was registered, written or deleted", 5},
      {Fault::kStoreFails, 1, "store: the login k6@admin may not: roles: insert", 2},
      {Fault::kServiceRefuses, 1, "service: HTTP 400: invite refused", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(faultName(c.fault));
    RunSettings s = settings(Kept::kNoFile);
    s.check = true;
    s.report.check = true;
    s.ledger.path = (dir_ / "accounts.jsonl").string();
    FakeService service(c.fault);
    FakeMailbox mailbox(c.fault);
    FakeStore store(c.fault, {});
    RunReport report;
    const RunEnd end = execute(s, service, mailbox, store, report);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.message, c.message);
    EXPECT_TRUE(service.registered.empty());
    EXPECT_TRUE(service.confirmed.empty());
    EXPECT_TRUE(store.seededFor.empty());
    EXPECT_FALSE(store.locked);
    EXPECT_TRUE(end.accounts.empty());
    EXPECT_FALSE(fs::exists(s.output.file));
    EXPECT_FALSE(fs::exists(s.ledger.path));
    const ReportRecord record = report.Record(end.status, end.message, {});
    EXPECT_TRUE(record.run.check);
    EXPECT_EQ(record.checks.size(), c.passed);
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(mailbox.watched, (std::vector<std::string>{address(1), address(2)}));
      EXPECT_EQ(service.checks, 1);
      EXPECT_EQ(record.store.tenantID, "tenant-1");
    }
  }
}

TEST_F(RunTest, EndsAsTheAccountsFileAndTheFaultSay) {
  const std::string a1 = address(1), a2 = address(2), a3 = address(3);
  const std::string granted = "the store was written: the 2 registered accounts hold tenant_admin";
  const struct {
    Kept kept;
    Fault fault;
    int status;
    std::string message;               // a part of the run's last line
    std::set<std::string> reported;    // the report's accounts, "address:end"
    std::set<std::string> fileAfter;   // the file's accounts, "address:state"
  } cases[] = {
      // No file: both accounts are new (the same addresses as a file's first two).
      {Kept::kNoFile, Fault::kNone, 0, granted, {a1 + ":confirmed", a2 + ":confirmed"}, {}},
      {Kept::kNoFile, Fault::kServiceRefuses, 1, "2 of 2 accounts failed; 0 were registered",
       {a1 + ":failed", a2 + ":failed"}, {}},
      {Kept::kNoFile, Fault::kNoMail, 1, "2 of 2 accounts failed; 2 were registered",
       {a1 + ":failed", a2 + ":failed"}, {}},
      {Kept::kNoFile, Fault::kStoreFails, 1, "seed roles: mongo: upsert: connection reset",
       {a1 + ":confirmed", a2 + ":confirmed"}, {}},
      // Every account kept: neither the service nor the mailbox is asked.
      {Kept::kAllConfirmed, Fault::kNone, 0, granted, {a1 + ":reused", a2 + ":reused"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      {Kept::kAllConfirmed, Fault::kServiceRefuses, 0, granted, {a1 + ":reused", a2 + ":reused"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      {Kept::kAllConfirmed, Fault::kNoMail, 0, granted, {a1 + ":reused", a2 + ":reused"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      {Kept::kAllConfirmed, Fault::kStoreFails, 1, "seed roles: ", {a1 + ":reused", a2 + ":reused"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      // One left unconfirmed: recovered, or stranded and replaced by a new one.
      {Kept::kSomeUnconfirmed, Fault::kNone, 0, granted, {a1 + ":reused", a2 + ":recovered"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      // A registration the service refused is kept as stranded: no later run sends it again.
      {Kept::kSomeUnconfirmed, Fault::kServiceRefuses, 1, "register: HTTP 400: invite refused",
       {a1 + ":reused", a2 + ":stranded", a3 + ":failed"}, {a1 + ":confirmed", a2 + ":stranded", a3 + ":stranded"}},
      {Kept::kSomeUnconfirmed, Fault::kNoMail, 1, "poll OTP: OTP not seen within",
       {a1 + ":reused", a2 + ":stranded", a3 + ":failed"},
       {a1 + ":confirmed", a2 + ":stranded", a3 + ":registered"}},
      {Kept::kSomeUnconfirmed, Fault::kStoreFails, 1, "seed roles: ", {a1 + ":reused", a2 + ":recovered"},
       {a1 + ":confirmed", a2 + ":confirmed"}},
      // One stranded before: a new one, step by step.
      {Kept::kStranded, Fault::kNone, 0, granted, {a1 + ":reused", a3 + ":confirmed"},
       {a1 + ":confirmed", a2 + ":stranded", a3 + ":confirmed"}},
      {Kept::kStranded, Fault::kServiceRefuses, 1, "register: HTTP 400: invite refused",
       {a1 + ":reused", a3 + ":failed"}, {a1 + ":confirmed", a2 + ":stranded", a3 + ":stranded"}},
      {Kept::kStranded, Fault::kNoMail, 1, "poll OTP: OTP not seen within", {a1 + ":reused", a3 + ":failed"},
       {a1 + ":confirmed", a2 + ":stranded", a3 + ":registered"}},
      {Kept::kStranded, Fault::kStoreFails, 1, "seed roles: ", {a1 + ":reused", a3 + ":confirmed"},
       {a1 + ":confirmed", a2 + ":stranded", a3 + ":confirmed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format::Sprintf("kept %d, %s", static_cast<int>(c.kept), faultName(c.fault)));
    SetUp();
    const RunSettings s = settings(c.kept);
    keep(s, c.kept);
    FakeService service(c.fault);
    FakeMailbox mailbox(c.fault);
    FakeStore store(c.fault, {});
    RunReport report;
    const RunEnd end = execute(s, service, mailbox, store, report);
    EXPECT_EQ(end.status, c.status);
    EXPECT_THAT(end.message, HasSubstr(c.message));
    EXPECT_EQ(reportedAccounts(report.Record(end.status, end.message, {})), c.reported);
    EXPECT_EQ(keptAfter(s), c.fileAfter);
    // The result is out exactly when the run succeeded, and the seed lock
    // is given back however the store phase ended.
    EXPECT_EQ(end.written, end.status == 0);
    EXPECT_EQ(fs::exists(s.output.file), end.status == 0);
    EXPECT_FALSE(store.locked);
    if (c.kept == Kept::kAllConfirmed) {
      EXPECT_TRUE(service.registered.empty());
      EXPECT_EQ(mailbox.watches, 0);
    }
    if (end.status == 0) {
      EXPECT_EQ(end.tenantID, "tenant-1");
      EXPECT_EQ(end.accounts.size(), 2u);
    }
  }
}

// A signal that ends the process during the store phase: what its hook
// writes is the report, and the run's own end, had the process lived on,
// would not write over it; the file keeps the accounts the run confirmed.
// In a child process each: the hook puts an end to the process's temporary
// files.
TEST_F(RunTest, ASignalsEndIsTheReportsWhateverTheRunDoesAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Kept kept : {Kept::kNoFile, Kept::kSomeUnconfirmed}) {
    SCOPED_TRACE(static_cast<int>(kept));
    SetUp();
    const RunSettings s = settings(kept);
    keep(s, kept);
    auto signalled = [&] {
      FakeService service(Fault::kNone);
      FakeMailbox mailbox(Fault::kNone);
      RunReport report;
      FakeStore store(Fault::kNone, [&] { recordEndBySignal(report, 15); });
      const RunEnd end = execute(s, service, mailbox, store, report);
      recordEnd(report, end.status, end.message, {});
      const nlohmann::json written = reportFile();
      std::vector<std::string> wrong;
      if (!written.is_object()) {
        wrong.push_back("no report");
      } else {
        if (written["run"]["exit_status"] != 143 || written["run"]["signal"] != 15) wrong.push_back(written["run"].dump());
        if (!written["store"]["seed_report"].is_null()) wrong.push_back("a seed report");
        for (const auto& a : written["accounts"]) {
          if (a["end"] == "failed" || a["end"] == "not_started") wrong.push_back(a.dump());
        }
      }
      std::set<std::string> want;
      if (kept == Kept::kSomeUnconfirmed) want = {address(1) + ":confirmed", address(2) + ":confirmed"};
      if (keptAfter(s) != want) wrong.push_back("the accounts file: " + ::testing::PrintToString(keptAfter(s)));
      for (const std::string& w : wrong) std::fprintf(stderr, "wrong: %s\n", w.c_str());
      std::fflush(stderr);
      std::_Exit(wrong.empty() ? 0 : 1);
    };
    EXPECT_EXIT(signalled(), ::testing::ExitedWithCode(0), "");
  }
}

// The ends that are a matter of the options: status 2, before any request.
TEST_F(RunTest, FilesThatCannotBeUsedEndWithStatusTwoBeforeAnyRequest) {
  const struct {
    const char* what;
    std::function<void(RunSettings&)> change;
    const char* message;
  } cases[] = {
      {"report in a missing folder", [&](RunSettings& s) { s.report.path = (dir_ / "no" / "r.json").string(); },
       "report file: "},
      {"result on the accounts file",
       [&](RunSettings& s) { s.output.file = s.ledger.path; }, "is the -output-file too"},
      {"accounts file of another setup", [&](RunSettings& s) { s.ledger.tenant = "other"; },
       "holds the accounts of another setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunSettings s = settings(Kept::kAllConfirmed);
    keep(s, Kept::kAllConfirmed);
    c.change(s);
    FakeService service(Fault::kNone);
    FakeMailbox mailbox(Fault::kNone);
    FakeStore store(Fault::kNone, {});
    RunReport report;
    const RunEnd end = execute(s, service, mailbox, store, report);
    EXPECT_EQ(end.status, 2);
    EXPECT_THAT(end.message, HasSubstr(c.message));
    EXPECT_FALSE(store.opened);
    EXPECT_TRUE(service.registered.empty());
  }
}

// A pool in the store names no file: a result file of the same name is no
// clash. The pool's records are an accounts file here, opened by the seam.
TEST_F(RunTest, APoolInTheStoreSharesItsNameWithNoFile) {
  RunSettings s = settings(Kept::kAllConfirmed);
  keep(s, Kept::kAllConfirmed);
  const std::string records = s.ledger.path;
  s.ledger.path = "store:load";
  s.output.file = "store:load";
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  FakeService service(Fault::kNone);
  FakeMailbox mailbox(Fault::kNone);
  FakeStore store(Fault::kNone, {});
  RunReport report;
  OpenRecords pool = [records](const context::Context& ctx, const LedgerSettings& settings,
                               const std::function<void(const std::string&)>& waiting) {
    LedgerSettings in = settings;
    in.path = records;
    return openLedgerRecords(ctx, in, waiting);
  };
  const RunEnd end = execute(s, service, mailbox, store, report, pool);
  fs::current_path(was);
  EXPECT_EQ(end.status, 0) << end.message;
  EXPECT_TRUE(fs::exists(dir_ / "store:load"));
  EXPECT_TRUE(service.registered.empty());
}

// -revoke asks the store for the file's accounts and nothing else.
TEST_F(RunTest, RevokeRemovesTheGrantsOfTheFilesAccounts) {
  RunSettings s = settings(Kept::kAllConfirmed);
  keep(s, Kept::kAllConfirmed);
  {
    auto ledger = Ledger::Open(context::Context::Background(), s.ledger, {});
    ASSERT_TRUE(ledger.ok());
    ASSERT_FALSE((*ledger)->RecordTenantID("tenant-1"));
  }
  s.revoke = true;
  s.ledger.readOnly = true;
  FakeService service(Fault::kNone);
  FakeMailbox mailbox(Fault::kNone);
  FakeStore store(Fault::kNone, {});
  RunReport report;
  const RunEnd end = execute(s, service, mailbox, store, report);
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.message, HasSubstr("revoke: removed 2 tenant_admin grants of the 2 accounts of"));
  EXPECT_EQ(end.tenantID, "tenant-1");
  EXPECT_FALSE(end.written);
  EXPECT_TRUE(service.registered.empty());
  EXPECT_EQ(mailbox.watches, 0);
}

}  // namespace
}  // namespace brimwell::cmd
