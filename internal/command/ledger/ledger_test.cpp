// The accounts file as a run sees it: what its lines say, which files are
// refused (and left as they were), a torn last line, and changes that a
// later run reads back.
#include "internal/command/ledger/ledger.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/command/ledger/challenge_age.hpp"
#include "internal/command/ledger/password_check.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

context::Context Background() { return context::Context::Background(); }

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests apart that run at the same time, in
    // one process or in several.
    dir_ = fs::temp_directory_path() / ("brimwell-ledger-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run whose process id is in use again may have left this directory behind; its
    // accounts file would otherwise be opened as this test's own.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_.path = (dir_ / "accounts.jsonl").string();
    settings_.base = "http://127.0.0.1:8888";
    settings_.tenant = "k6-tenant";
    settings_.database = "varden_k6";
    settings_.email = "k6+{n}@example.test";
    settings_.password = "Pw-123";
  }
  void TearDown() override { fs::remove_all(dir_); }

  errors::Result<std::unique_ptr<Ledger>> Open(const LedgerSettings& s) { return Ledger::Open(Background(), s, {}); }
  errors::Result<std::unique_ptr<Ledger>> Open() { return Open(settings_); }

  std::string Read() const {
    std::ostringstream s;
    // An empty or absent file reads as "": inserting no characters only sets the stream's fail
    // bit, and str() still answers.
    s << std::ifstream(settings_.path).rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following Open reads it.
  void Write(const std::string& text) const { std::ofstream(settings_.path, std::ios::trunc) << text; }

  // The header line of settings_, with a check of its password.
  std::string Header() const {
    auto check = makePasswordCheck(settings_.password);
    EXPECT_TRUE(check.ok());
    auto line = headerLine({kLedgerVersion, settings_.base, settings_.tenant, settings_.database, settings_.email,
                            check.ok() ? *check : ""});
    return line.ok() ? *line : "";
  }
  static std::string Registered(int n) {
    LedgerAccount a;
    a.email = "k6+" + std::to_string(n) + "@example.test";
    a.number = n;
    a.uid = "uid" + std::to_string(n);
    a.challengeID = "ch" + std::to_string(n);
    a.registeredAt = 1000 * n;
    a.expiresIn = 600;
    return *registeredLine(a);
  }
  static std::string Claimed(int n) {
    return *claimedLine("k6+" + std::to_string(n) + "@example.test", n);
  }
  static std::string Line(const std::string& kind, int n) {
    return "{\"" + kind + "\":\"k6+" + std::to_string(n) + "@example.test\"}\n";
  }

  fs::path dir_;
  LedgerSettings settings_;
};

// The inner block destroys the first ledger before the same path is opened again, so the second
// Open works from the file alone.
TEST_F(LedgerTest, ANewFileGetsItsHeaderAndReadsBackEmpty) {
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    EXPECT_TRUE((*ledger)->accounts().empty());
    EXPECT_EQ((*ledger)->highestNumber(), 0);
  }
  const std::string text = Read();
  // The expected start ends right after the round count, because the salt and hash that follow
  // differ on every run.
  EXPECT_THAT(text, ::testing::StartsWith("{\"accounts_file\":1,\"base\":\"http://127.0.0.1:8888\",\"tenant\":"
                                          "\"k6-tenant\",\"database\":\"varden_k6\",\"email\":\"k6+{n}@example.test\","
                                          "\"password_check\":\"pbkdf2-sha256$10000$"));
  EXPECT_EQ(text.find("Pw-123"), std::string::npos) << "the password itself is never written";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Opening a file that already has its header adds nothing to it.
  EXPECT_EQ(Read(), text);
}

TEST_F(LedgerTest, EachAccountIsInTheStateItsLastLineGives) {
  // The numbers are registered in the order 3, 1, 2, 4 and their later lines are mixed, so file
  // order and number order can be told apart. Account 3 goes straight to confirmed without a
  // confirming line, which is accepted.
  Write(Header() + "{\"tenant_id\":\"t-1\"}\n" + Registered(3) + Registered(1) + Registered(2) + Registered(4) +
        Line("confirming", 1) + Line("confirmed", 1) + Line("confirmed", 3) + Line("confirming", 2) +
        "{\"stranded\":\"k6+4@example.test\",\"why\":\"no mail\"}\n");
  auto ledger = Open();
  ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
  EXPECT_EQ((*ledger)->tenantID(), "t-1");
  EXPECT_EQ((*ledger)->highestNumber(), 4);
  // Accounts keep the order of their registered lines, so index 0 is number 3, index 1 is number
  // 1, index 2 is number 2 and index 3 is number 4.
  const auto accounts = (*ledger)->accounts();
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(accounts[0].email, "k6+3@example.test");
  EXPECT_EQ(accounts[0].state, AccountState::kConfirmed);
  EXPECT_EQ(accounts[1].state, AccountState::kConfirmed);
  EXPECT_EQ(accounts[2].state, AccountState::kConfirming);
  EXPECT_EQ(accounts[2].uid, "uid2");
  EXPECT_EQ(accounts[2].challengeID, "ch2");
  EXPECT_EQ(accounts[2].registeredAt, 2000);
  EXPECT_EQ(accounts[2].expiresIn, 600);
  EXPECT_EQ(accounts[3].state, AccountState::kStranded);
  EXPECT_EQ(accounts[3].strandedWhy, "no mail");

  // Asking for more than there are is no error: of the 5 wanted, only numbers 1 and 3 are
  // confirmed, and they come back in that order.
  const auto first = firstConfirmed(accounts, 5);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].email, "k6+1@example.test") << "by number, not by the file's order";
  EXPECT_EQ(firstConfirmed(accounts, 1).size(), 1u);
  // Number 2, whose confirm was begun but not recorded as done, is still open; the stranded number
  // 4 is not, nor are the confirmed 1 and 3.
  const auto open = unconfirmed(accounts);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].email, "k6+2@example.test");
}

TEST_F(LedgerTest, AFileThatCannotBeReadIsRefusedNamingTheLineAndLeftAsItWas) {
  const std::string header = Header();
  const struct {
    std::string text;
    std::string want;  // after "PATH line "
  } cases[] = {
      {header + "not json\n", "2: "},
      {header + "{\"hello\":1}\n", "2: not an accounts record"},
      {header + "[1,2]\n", "2: cannot decode array"},
      {header + "\n", "2: an empty line"},
      {header + "{\"registered\":7}\n", "2: cannot decode number 7 into field \"registered\""},
      {header + "{\"confirmed\":\"a@b\",\"stranded\":\"a@b\"}\n", "2: not an accounts record"},
      {Registered(1) + header, "1: not an accounts file: it does not begin with its header"},
      {"{\"accounts_file\":2,\"base\":\"b\",\"tenant\":\"t\",\"email\":\"e\",\"password_check\":\"c\"}\n",
       "1: accounts file version 2; this brimwell reads version 1"},
      {header + header, "2: a second header"},
      {header + Line("confirmed", 9), "2: k6+9@example.test was never registered"},
      {header + Registered(1) + Registered(1), "3: k6+1@example.test registered a second time"},
      {header + Registered(1) + Line("confirmed", 1) + Line("confirming", 1), "4: k6+1@example.test is confirmed"},
      {header + "{\"tenant_id\":\"a\"}\n{\"tenant_id\":\"b\"}\n", "3: a second tenant id \"b\" after \"a\""},
      // A line cut short and another written after it: a torn line inside.
      {header + Registered(1).substr(0, 20) + Line("confirmed", 1), "2: "},
      {std::string("\x7f" "ELF\x02\x01\n", 7), "1: "},
      // Lines that no run could have written: a forged file names no uid.
      {header + R"({"registered":"victim@example.test","n":1,"uid":"victim-uid"})" "\n",
       "2: victim@example.test is not the address that the pattern \"k6+{n}@example.test\" gives the number 1"},
      {header + R"({"registered":"k6+2@example.test","n":3,"uid":"u"})" "\n", "2: k6+2@example.test is not the address"},
      {header + R"({"registered":"k6+9223372036854775807@example.test","n":9223372036854775807,"uid":"u"})" "\n",
       "2: k6+9223372036854775807@example.test has the number 9223372036854775807, outside 1 to 999999999"},
      {header + R"({"claimed":"k6+0@example.test","n":0})" "\n", "2: k6+0@example.test has the number 0"},
      {header + Registered(1) + R"({"registered":"k6+2@example.test","n":2,"uid":"uid1"})" "\n",
       "3: k6+2@example.test has the uid \"uid1\" of k6+1@example.test"},
      {header + R"({"registered":"k6+1@example.test","n":1,"uid":"a\nb"})" "\n",
       "2: k6+1@example.test: uid holds control characters: a\\nb"},
      {header + R"({"registered":"k6+1@example.test","n":1,"uid":"\u001b[2J"})" "\n", "2: k6+1@example.test: uid holds"},
      {header + R"({"registered":"k6+1@example.test","n":1,"uid":"k6\u202enimda"})" "\n", "2: k6+1@example.test: uid holds"},
      {header + R"({"tenant_id":"t\u2028x"})" "\n", "2: tenant_id holds control characters"},
      {header + Claimed(1) + Claimed(1), "3: k6+1@example.test claimed a second time"},
      {header + Registered(1) + Claimed(1), "3: k6+1@example.test claimed a second time"},
      {header + Claimed(1) + R"({"registered":"k6+1@example.test","n":2,"uid":"u"})" "\n",
       "3: k6+1@example.test registered with the number 2, claimed with 1"},
      {header + Line("taken", 1), "2: k6+1@example.test was never registered"},
      {header + Registered(1) + Line("taken", 1), "3: k6+1@example.test is registered already"},
      {header + Claimed(1) + Line("confirmed", 1), "3: k6+1@example.test is claimed already"},
      {header + Claimed(1) + Line("taken", 1) + Registered(1), "4: k6+1@example.test registered a second time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    auto ledger = Open();
    ASSERT_FALSE(ledger.ok());
    EXPECT_THAT(ledger.error().Message(), HasSubstr(settings_.path + " line " + c.want));
    EXPECT_EQ(Read(), c.text) << "never rewritten";
  }
}

TEST_F(LedgerTest, ATornLastLineIsLeftOutAndCutOffBeforeAnythingIsAdded) {
  const std::string whole = Header() + Registered(1);
  // Fifteen bytes of the confirmed line reach just past the first letter of the address, so the
  // tail has neither a closing brace nor a line end.
  const std::string torn = whole + Line("confirmed", 1).substr(0, 15);
  Write(torn);
  LedgerSettings reader = settings_;
  reader.readOnly = true;
  {
    auto ledger = Open(reader);
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    // The torn confirmed line counts for nothing: the account stays in the state its last whole
    // line gave it.
    EXPECT_EQ((*ledger)->accounts()[0].state, AccountState::kRegistered);
  }
  // Compared after the reader is destroyed, so closing it is covered as well as opening it.
  EXPECT_EQ(Read(), torn) << "a reader writes nothing";
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    // A writable open cuts the tail off at once, before any change is recorded.
    EXPECT_EQ(Read(), whole);
    // The ledger's changes return an error that is false when all went well, hence ASSERT_FALSE
    // for success here and in the tests below.
    ASSERT_FALSE((*ledger)->Confirmed("k6+1@example.test", /*durable=*/true));
  }
  // Had the torn bytes stayed, the new line would have been joined to them into one unreadable
  // line, and the next run would refuse the whole file.
  EXPECT_EQ(Read(), whole + Line("confirmed", 1));

  Write(Header().substr(0, 30));  // a crash while the header was written: a new file
  auto ledger = Open();
  ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
  EXPECT_THAT(Read(), ::testing::StartsWith("{\"accounts_file\":1,"));
}

TEST_F(LedgerTest, AWholeLastLineWithoutItsLineEndIsALine) {
  const std::string text = Header() + Registered(1) + Line("confirmed", 1);
  Write(text.substr(0, text.size() - 1));
  LedgerSettings reader = settings_;
  reader.readOnly = true;
  {
    auto ledger = Open(reader);
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    EXPECT_EQ((*ledger)->accounts()[0].state, AccountState::kConfirmed);
  }
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    EXPECT_EQ(Read(), text) << "the line end is added before anything else";
    ASSERT_FALSE((*ledger)->RecordTenantID("t-1"));
  }
  EXPECT_EQ(Read(), text + "{\"tenant_id\":\"t-1\"}\n");
  // A whole record that no run could have written is refused there too.
  Write(Header() + R"({"registered":"victim@example.test","n":1,"uid":"u"})");
  auto ledger = Open();
  ASSERT_FALSE(ledger.ok());
  EXPECT_THAT(ledger.error().Message(), HasSubstr(" line 2: victim@example.test is not the address"));
}

// Claims go out before registrations: an address claimed and never answered
// stays claimed (the service may hold it), one the service said it holds is
// taken, and numbers go on past both.
TEST_F(LedgerTest, ClaimedAndTakenAddressesAreKeptAndNumberedPast) {
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    ASSERT_FALSE((*ledger)->Claim({{"k6+1@example.test", 1}, {"k6+2@example.test", 2}, {"k6+3@example.test", 3}}));
    EXPECT_THAT((*ledger)->Claim({{"k6+4@example.test", 4}, {"k6+3@example.test", 3}}).Message(),
                HasSubstr("k6+3@example.test is an account of"));
    LedgerAccount first;
    first.email = "k6+1@example.test";
    first.number = 1;
    first.uid = "uid1";
    ASSERT_FALSE((*ledger)->Registered(first));
    ASSERT_FALSE((*ledger)->Taken("k6+2@example.test"));
    LedgerAccount same = first;
    same.email = "k6+3@example.test";
    same.number = 3;
    EXPECT_THAT((*ledger)->Registered(same).Message(), HasSubstr("k6+3@example.test has the uid \"uid1\" of k6+1@example.test"));
    same.uid = "k6\u202e";
    EXPECT_THAT((*ledger)->Registered(same).Message(), HasSubstr("uid holds control characters"));
  }
  auto ledger = Open();
  ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
  const auto accounts = (*ledger)->accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].state, AccountState::kRegistered);
  EXPECT_EQ(accounts[0].uid, "uid1");
  EXPECT_EQ(accounts[1].state, AccountState::kTaken);
  EXPECT_EQ(accounts[2].state, AccountState::kClaimed);
  EXPECT_EQ(inState(accounts, AccountState::kClaimed).size(), 1u);
  EXPECT_EQ(unconfirmed(accounts).size(), 1u) << "a claimed address is no account to recover";
  EXPECT_EQ((*ledger)->highestNumber(), 3);
  EXPECT_EQ(*(*ledger)->nextNumbers(5), 4);
}

TEST_F(LedgerTest, NumbersEndBeforeTheyCouldOverflow) {
  Write(Header() + *claimedLine("k6+999999990@example.test", 999999990));
  auto ledger = Open();
  ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
  EXPECT_EQ(*(*ledger)->nextNumbers(9), 999999991);
  auto past = (*ledger)->nextNumbers(10);
  ASSERT_FALSE(past.ok());
  EXPECT_THAT(past.error().Message(), HasSubstr("10 more addresses would number past 999999999"));
  EXPECT_FALSE((*ledger)->nextNumbers(INT64_MAX).ok());
}

TEST_F(LedgerTest, AFileOfAnotherSetupIsRefusedNamingWhatDiffers) {
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok());
    // Puts a tenant id into the file, so that the "t-2" case has something to differ from. The
    // other cases leave the setting empty, which is not held against the file.
    ASSERT_FALSE((*ledger)->RecordTenantID("t-1"));
  }
  const std::string text = Read();
  // Each change is applied to a fresh copy of settings_, so one case never carries over into the
  // next. The last one shows that a read-only open still compares the tenant.
  const struct {
    void (*change)(LedgerSettings&);
    const char* want;
  } cases[] = {
      {[](LedgerSettings& s) { s.tenant = "other"; }, "-tenant \"k6-tenant\" there, \"other\" here"},
      {[](LedgerSettings& s) { s.base = "http://b"; }, "-base \"http://127.0.0.1:8888\" there, \"http://b\" here"},
      {[](LedgerSettings& s) { s.database = "db2"; }, "-mongo-db \"varden_k6\" there, \"db2\" here"},
      {[](LedgerSettings& s) { s.email = "x+{n}@example.test"; }, "-email \"k6+{n}@example.test\" there"},
      {[](LedgerSettings& s) { s.password = "other"; }, "-password is not the one its accounts were registered with"},
      {[](LedgerSettings& s) { s.tenantID = "t-2"; }, "-tenant-id \"t-1\" there, \"t-2\" here"},
      {[](LedgerSettings& s) {
         s.tenant = "other";
         s.readOnly = true;
       },
       "-tenant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LedgerSettings s = settings_;
    c.change(s);
    auto ledger = Open(s);
    ASSERT_FALSE(ledger.ok());
    EXPECT_THAT(ledger.error().Message(), HasSubstr(settings_.path + " holds the accounts of another setup: "));
    EXPECT_THAT(ledger.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(Read(), text);
  }
  // Naming the id that the file already holds is accepted.
  LedgerSettings same = settings_;
  same.tenantID = "t-1";
  EXPECT_TRUE(Open(same).ok());
  // Base, email pattern and password all differ from the file's here, and the read-only open still
  // succeeds; tenant and database stay the same.
  LedgerSettings revoking = settings_;  // -revoke needs neither the service nor the password
  revoking.readOnly = true;
  revoking.base = "http://elsewhere";
  revoking.email = "k6-admin@example.test";
  revoking.password = "T3-Frost-Loom-8#";
  EXPECT_TRUE(Open(revoking).ok());
}

// -check meets what a writer's Open meets, and leaves the file (or its
// absence) as it was.
TEST_F(LedgerTest, ACheckFindsWhatOpenWouldAndChangesNothing) {
  auto missing = Ledger::Check(context::Context::Background(), settings_, {});
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(*missing, settings_.path + " does not exist yet: the run creates it");
  EXPECT_FALSE(fs::exists(settings_.path));

  const std::string torn = Header() + Registered(1) + Line("confirmed", 1).substr(0, 15);
  Write(torn);
  auto held = Ledger::Check(context::Context::Background(), settings_, {});
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(*held, settings_.path + " holds 1 accounts");
  LedgerSettings other = settings_;
  other.password = "other";
  other.readOnly = true;  // a check compares what a writer compares, whatever it is given
  auto refused = Ledger::Check(context::Context::Background(), other, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), HasSubstr("-password is not the one its accounts were registered with"));
  EXPECT_EQ(Read(), torn) << "a check writes nothing, not even the cut of a torn line";

  LedgerSettings nowhere = settings_;
  nowhere.path = (dir_ / "no-such-folder" / "accounts.jsonl").string();
  auto uncreatable = Ledger::Check(context::Context::Background(), nowhere, {});
  ASSERT_FALSE(uncreatable.ok());
  EXPECT_THAT(uncreatable.error().Message(), HasSubstr("cannot create " + nowhere.path));
}

TEST_F(LedgerTest, ChangesAreReadBackByTheNextRun) {
  {
    auto ledger = Open();
    ASSERT_TRUE(ledger.ok());
    for (int n = 1; n <= 3; ++n) {
      LedgerAccount a;
      a.email = "k6+" + std::to_string(n) + "@example.test";
      a.number = n;
      a.uid = "uid" + std::to_string(n);
      ASSERT_FALSE((*ledger)->Registered(a));
    }
    // The same address with another uid must be refused without leaving a line: a second
    // registered line for it would make the reopen below fail.
    LedgerAccount again;
    again.email = "k6+1@example.test";
    again.number = 1;
    again.uid = "again";
    EXPECT_TRUE((*ledger)->Registered(again));
    // This too must leave nothing behind, since a confirmed line for an address never registered
    // makes a file unreadable.
    EXPECT_TRUE((*ledger)->Confirmed("k6+9@example.test", false)) << "not an account of the file";
    ASSERT_FALSE((*ledger)->Confirming("k6+1@example.test"));
    // Recorded without asking for durability; the Sync at the end of the block comes after all
    // such changes.
    ASSERT_FALSE((*ledger)->Confirmed("k6+1@example.test", /*durable=*/false));
    ASSERT_FALSE((*ledger)->Stranded("k6+2@example.test", "no code mail"));
    ASSERT_FALSE((*ledger)->RecordTenantID("t-1"));
    // Recording the same id again is no error, while a different one is refused and the first
    // stays, as the reopened ledger shows.
    ASSERT_FALSE((*ledger)->RecordTenantID("t-1"));
    EXPECT_THAT((*ledger)->RecordTenantID("t-2").Message(), HasSubstr("holds the accounts of tenant id \"t-1\""));
    EXPECT_TRUE((*ledger)->holds("k6+3@example.test"));
    ASSERT_FALSE((*ledger)->Sync());
  }
  auto ledger = Open();
  ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
  // Three accounts, not four: the refused second registration of number 1 left no trace, and each
  // account shows the last change made to it.
  const auto accounts = (*ledger)->accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].state, AccountState::kConfirmed);
  EXPECT_EQ(accounts[1].state, AccountState::kStranded);
  EXPECT_EQ(accounts[1].strandedWhy, "no code mail");
  EXPECT_EQ(accounts[2].state, AccountState::kRegistered);
  EXPECT_EQ((*ledger)->tenantID(), "t-1");
  EXPECT_EQ((*ledger)->highestNumber(), 3);
}

// Registered at 1 000 000 ms for 600 s: ends at 1 600 000 ms on the clock of
// the run that registered it, give or take the allowance on any other.
TEST(ChallengeAgeTest, OnlyWhatHoldsWhicheverClockIsRightIsSure) {
  LedgerAccount a;
  a.registeredAt = 1000000;
  a.expiresIn = 600;
  const int64_t skew = std::chrono::milliseconds(kClockSkewAllowance).count();
  const struct {
    int64_t now;
    ChallengeAge want;
  } cases[] = {
      {1000000, ChallengeAge::kPending},
      {1600000 - skew - 1, ChallengeAge::kPending},
      {1600000 - skew, ChallengeAge::kUnsure},
      {1600000, ChallengeAge::kUnsure},
      {1600000 + skew, ChallengeAge::kUnsure},
      {1600000 + skew + 1, ChallengeAge::kExpired},
      {1000000 - 2000, ChallengeAge::kPending},  // this clock behind the earlier run's
  };
  for (const auto& c : cases) EXPECT_EQ(challengeAge(a, c.now), c.want) << c.now;
  LedgerAccount unsaid = a;
  unsaid.expiresIn = 0;
  EXPECT_EQ(challengeAge(unsaid, 1000000), ChallengeAge::kUnsure) << "the service did not say";
  // A mailbox whose clock is behind the runner's stamps the code before "at".
  EXPECT_EQ(codeMailSince(a), (1000000 - skew) * 1000000);
  EXPECT_EQ(codeMailSince(LedgerAccount{}), 0);
}

TEST(PasswordCheckTest, MatchesItsOwnPasswordOnlyAndRefusesAMalformedCheck) {
  auto check = makePasswordCheck("Pw-123");
  ASSERT_TRUE(check.ok());
  // Equal passwords give unequal checks, so two checks cannot be compared as strings; only
  // passwordMatches can tell.
  EXPECT_NE(*makePasswordCheck("Pw-123"), *check) << "a fresh salt each time";
  EXPECT_TRUE(*passwordMatches(*check, "Pw-123"));
  EXPECT_FALSE(*passwordMatches(*check, "Pw-124"));
  // An empty password is a plain mismatch, not an error.
  EXPECT_FALSE(*passwordMatches(*check, ""));
  // The bad checks are empty, without separators, with salt and hash too short, with another
  // scheme, and with too many rounds. The last one keeps the real salt and hash:
  // "pbkdf2-sha256$10000$" is 20 characters long, so substr(20) starts at the salt.
  for (const std::string& bad : std::vector<std::string>{"", "plain", "pbkdf2-sha256$10000$c2FsdA==$aGFzaA==", "md5$1$AAAAAAAAAAAAAAAAAAAAAA==$x",
                                "pbkdf2-sha256$99999999$" + check->substr(20)}) {
    EXPECT_FALSE(passwordMatches(bad, "Pw-123").ok()) << bad;
  }
}

}  // namespace
}  // namespace brimwell::cmd
