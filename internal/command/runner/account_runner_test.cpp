#include "internal/command/runner/account_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/command/runner/addresses.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stand-in steps: registrations that take a moment and count how many run
// at once, a mailbox that knows a code for every address but `silent`, and
// confirmations that fail for `refused`.
class FakeService {
 public:
  std::set<std::string> silent, refused, conflicting;
  size_t mailAfter = 0;  // the mailbox answers no round that asks for fewer addresses
  std::atomic<int> inFlight{0}, mostInFlight{0}, rounds{0};
  std::mutex mu;
  std::vector<size_t> roundSizes;
  std::vector<std::string> confirmedCodes;

  AccountSteps Steps() {
    AccountSteps steps;
    steps.registerAccount = [this](const context::Context&, const std::string& email) -> errors::Result<registerResp> {
      Busy();
      if (email.find("bad") != std::string::npos) return errors::New("HTTP 400: no");
      registerResp r;
      r.UID = "uid-" + email;
      r.ChallengeID = "ch-" + email;
      return r;
    };
    steps.pollRound = [this](const context::Context&, const std::vector<std::string>& waiting) {
      ++rounds;
      PollResults codes;
      for (const auto& email : waiting) {
        if (waiting.size() < mailAfter) break;
        if (conflicting.count(email) != 0) codes.emplace(email, errors::New("two new codes"));
        if (silent.count(email) == 0) codes.emplace(email, FoundCode{"code-" + email, "id"});
      }
      std::lock_guard<std::mutex> hold(mu);
      roundSizes.push_back(waiting.size());
      return codes;
    };
    steps.confirmAccount = [this](const context::Context&, const std::string& email, const std::string& challengeID,
                                  const FoundCode& found) -> errors::Error {
      const std::string& code = found.code;
      Busy();
      if (challengeID != "ch-" + email || code != "code-" + email) return errors::New("mixed up");
      if (refused.count(email) != 0) return errors::New("non-success code=102411 message=invalid otp code");
      std::lock_guard<std::mutex> hold(mu);
      confirmedCodes.push_back(code);
      return {};
    };
    return steps;
  }

 private:
  void Busy() {
    const int now = ++inFlight;
    for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(2ms);
    --inFlight;
  }
};

// `otpTimeout` is what a silent mailbox costs; every other account gets its
// code long before it, however loaded the machine.
RunnerOptions Options(int64_t parallel, std::chrono::nanoseconds otpTimeout = 30s) {
  RunnerOptions o;
  o.parallel = parallel;
  o.otpTimeout = otpTimeout;
  o.pollPause = 5ms;
  o.roundGap = 1ms;
  return o;
}

TEST(RunAccountsTest, EveryAccountConfirmedWithItsOwnCodeAtMostPInFlight) {
  FakeService service;
  service.mailAfter = 50;
  const auto addresses = expandAddresses("k6+{n}@example.test", 50);
  auto runs = runAccounts(context::Context::Background(), addresses, Options(4), service.Steps(), nullptr);
  ASSERT_EQ(runs.size(), 50u);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].email, addresses[i]);
    EXPECT_EQ(runs[i].uid, "uid-" + addresses[i]);
    EXPECT_TRUE(runs[i].registered && runs[i].confirmed) << runs[i].email;
    EXPECT_FALSE(runs[i].err);
  }
  EXPECT_EQ(service.confirmedCodes.size(), 50u);
  EXPECT_LE(service.mostInFlight, 4);
  // One call per round covers every account waiting then: all of them once
  // every one has registered.
  EXPECT_EQ(*std::max_element(service.roundSizes.begin(), service.roundSizes.end()), 50u);
  EXPECT_TRUE(failureReport(runs).empty());
}

// An account that begins waiting while another one sits out its poll pause
// is asked for in the next round, not after that pause: with a pause far
// longer than the whole run takes otherwise, the run ends well before it.
TEST(RunAccountsTest, ANewlyWaitingAccountDoesNotSitOutAnotherAccountsPause) {
  FakeService service;
  service.mailAfter = 2;  // the first round, for the first account alone, finds nothing
  AccountSteps steps = service.Steps();
  auto registerAccount = steps.registerAccount;
  steps.registerAccount = [&service, registerAccount](const context::Context& ctx, const std::string& email) {
    // The second registration ends only after the first round has been made.
    while (email == "k6+2@example.test" && service.rounds.load() == 0) std::this_thread::sleep_for(1ms);
    return registerAccount(ctx, email);
  };
  RunnerOptions options = Options(1);
  options.pollPause = 60s;
  const auto started = std::chrono::steady_clock::now();
  auto runs = runAccounts(context::Context::Background(), expandAddresses("k6+{n}@example.test", 2), options, steps,
                          nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.pollPause);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].confirmed && runs[1].confirmed);
  EXPECT_EQ(service.rounds.load(), 2);
}

TEST(RunAccountsTest, FailuresAreKeptPerAccountAndTheOthersFinish) {
  FakeService service;
  service.silent = {"k6+3@example.test"};
  service.refused = {"k6+5@example.test"};
  service.conflicting = {"k6+6@example.test"};
  std::vector<std::string> addresses = expandAddresses("k6+{n}@example.test", 6);
  addresses[1] = "bad@example.test";
  Progress progress(6, Progress::Mode::kPlain, {[](std::string_view) {}, [](std::string_view) {}}, 1h, 1h);
  auto runs = runAccounts(context::Context::Background(), addresses, Options(2, 1s), service.Steps(), &progress);
  EXPECT_EQ(progress.Text(),
            "registered 5/6 \xc2\xb7 confirmed 2/6 \xc2\xb7 waiting for mail 0 \xc2\xb7 failed 4");
  EXPECT_THAT(failureReport(runs),
              ElementsAre("bad@example.test: register: HTTP 400: no",
                          "k6+3@example.test: poll OTP: OTP not seen within 1s",
                          "k6+5@example.test: register/confirm: non-success code=102411 message=invalid otp code",
                          "k6+6@example.test: poll OTP: two new codes",
                          "4 of 6 accounts failed; 5 were registered at the service anyway; nothing was granted and "
                          "no result written"));
}

TEST(RunAccountsTest, AnEndedContextFailsTheWaitingAccountsAtOnce) {
  FakeService service;
  service.silent = {"k6+1@example.test"};
  auto [ctx, cancelCtx] = context::WithCancel(context::Context::Background());
  const context::CancelFunc cancel = cancelCtx;  // a lambda may not capture a structured binding
  RunnerOptions options = Options(1);
  options.otpTimeout = 1h;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto runs = runAccounts(ctx, {"k6+1@example.test"}, options, service.Steps(), nullptr);
  canceller.join();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].step, "poll OTP");
  EXPECT_TRUE(errors::Is(runs[0].err, context::ErrCanceled));
}

// Accounts an earlier run registered: none is registered again, each is
// confirmed with its own challenge, and a silent one gives up at its own limit.
TEST(ResumeAccountsTest, ResumedAccountsWaitForMailUntilTheirOwnLimits) {
  FakeService service;
  service.silent = {"k6+2@example.test"};
  AccountSteps steps = service.Steps();
  std::atomic<int> registrations{0};
  steps.registerAccount = [&](const context::Context&, const std::string&) -> errors::Result<registerResp> {
    ++registrations;
    return errors::New("not called");
  };
  const auto now = std::chrono::steady_clock::now();
  std::vector<ResumedAccount> accounts;
  for (const std::string email : {"k6+1@example.test", "k6+2@example.test", "k6+3@example.test"}) {
    accounts.push_back({email, "uid-" + email, "ch-" + email, now + (email == "k6+2@example.test" ? 200ms : 1h)});
  }
  auto runs = resumeAccounts(context::Context::Background(), accounts, Options(2), steps, nullptr);
  EXPECT_EQ(registrations.load(), 0);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].registered && runs[0].confirmed);
  EXPECT_EQ(runs[0].uid, "uid-k6+1@example.test");
  EXPECT_TRUE(runs[1].registered && !runs[1].confirmed);
  EXPECT_EQ(runs[1].step, "poll OTP");
  EXPECT_TRUE(runs[2].confirmed);
  EXPECT_EQ(service.confirmedCodes.size(), 2u);
}

TEST(FailureReportTest, MoreThanTwentySummedUpByStep) {
  std::vector<AccountRun> runs(30);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].email = format::Sprintf("k6+%d@example.test", i + 1);
    runs[i].registered = i >= 5;
    if (i == 29) continue;  // confirmed
    runs[i].step = i < 5 ? "register" : i < 25 ? "poll OTP" : "register/confirm";
    runs[i].err = errors::New("boom");
  }
  const auto lines = failureReport(runs);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "k6+1@example.test: register: boom");
  EXPECT_EQ(lines[19], "k6+20@example.test: poll OTP: boom");
  EXPECT_EQ(lines[20], "9 more accounts failed: poll OTP 5, register/confirm 4");
  EXPECT_EQ(lines[21],
            "29 of 30 accounts failed; 25 were registered at the service anyway; nothing was granted and no result "
            "written");
}

TEST(FailureReportTest, CountsOfOneAreSingular) {
  const struct {
    size_t accounts, registered;
    const char* want;
  } cases[] = {
      {2, 0, "2 of 2 accounts failed; 0 were registered at the service anyway;"},
      {2, 1, "2 of 2 accounts failed; 1 was registered at the service anyway;"},
      {3, 2, "3 of 3 accounts failed; 2 were registered at the service anyway;"},
      {21, 0, "1 more account failed: register 1"},
  };
  for (const auto& c : cases) {
    std::vector<AccountRun> runs(c.accounts);
    for (size_t i = 0; i < runs.size(); ++i) {
      runs[i].email = format::Sprintf("k6+%d@example.test", i + 1);
      runs[i].step = "register";
      runs[i].err = errors::New("boom");
      runs[i].registered = i < c.registered;
    }
    const auto lines = failureReport(runs);
    EXPECT_THAT(lines, Contains(StartsWith(c.want))) << c.want;
  }
}

TEST(FailureReportTest, RegistrationsThatNoAnswerTellsAboutGiveAnUpperBound) {
  std::vector<AccountRun> runs(4);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].email = format::Sprintf("k6+%d@example.test", i + 1);
    runs[i].step = "register";
    runs[i].err = errors::New("boom");
  }
  runs[0].registered = true;
  runs[1].maybeRegistered = true;
  runs[2].maybeRegistered = true;
  EXPECT_EQ(failureReport(runs).back(),
            "4 of 4 accounts failed; up to 3 may be registered at the service anyway (1 for certain); nothing was "
            "granted and no result written");
}

TEST(RunAccountsTest, TheDeadlineEndsTheWaitForMailWithTheGivenError) {
  FakeService service;
  service.silent = {"k6+1@example.test"};
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 100ms);
  RunnerOptions options = Options(1);
  options.otpTimeout = 1h;
  options.deadlinePassed = errors::New("OTP not seen before the run's deadline");
  auto runs = runAccounts(ctx, {"k6+1@example.test"}, options, service.Steps(), nullptr);
  cancel();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].step, "poll OTP");
  EXPECT_TRUE(runs[0].err == options.deadlinePassed);
}

}  // namespace
}  // namespace brimwell::cmd
