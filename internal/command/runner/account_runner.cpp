#include "internal/command/runner/account_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/command/registration/registration.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// An account waiting for its mail.
struct Waiting {
  size_t index;
  Clock::time_point limit;
  bool asked = false;  // a round has asked the mailbox for it
};

// An account whose code has come.
struct Confirmable {
  size_t index;
  std::string challengeID;
  FoundCode found;
};

class Runner {
 public:
  Runner(const context::Context& ctx, const std::vector<std::string>& addresses,
         const std::vector<ResumedAccount>& resumed, const RunnerOptions& options, const AccountSteps& steps,
         Progress* progress)
      : ctx_(ctx), options_(options), steps_(steps), progress_(progress), runs_(addresses.size() + resumed.size()),
        challenges_(runs_.size()), unfinished_(runs_.size()) {
    for (size_t i = 0; i < addresses.size(); ++i) {
      runs_[i].email = addresses[i];
      toRegister_.push_back(i);
    }
    for (size_t i = addresses.size(), r = 0; r < resumed.size(); ++i, ++r) {
      runs_[i].email = resumed[r].email;
      runs_[i].uid = resumed[r].uid;
      runs_[i].registered = true;
      challenges_[i] = resumed[r].challengeID;
      waiting_.push_back({i, resumed[r].limit});
      if (progress_ != nullptr) progress_->Registered();
    }
  }

  int64_t rounds() const { return rounds_; }

  std::vector<AccountRun> Run() {
    const size_t workers = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(options_.parallel, 1)), runs_.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
    Poll();
    for (std::thread& t : threads) t.join();
    return std::move(runs_);
  }

 private:
  // Takes the next registration or confirmation until every account has ended.
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return unfinished_ == 0 || !toConfirm_.empty() || !toRegister_.empty(); });
      if (!toConfirm_.empty()) {
        Confirmable next = std::move(toConfirm_.front());
        toConfirm_.pop_front();
        lock.unlock();
        Confirm(next);
        lock.lock();
      } else if (!toRegister_.empty()) {
        const size_t index = toRegister_.front();
        toRegister_.pop_front();
        lock.unlock();
        Register(index);
        lock.lock();
      } else {
        return;
      }
    }
  }

  void Register(size_t index) {
    auto reg = steps_.registerAccount(ctx_, runs_[index].email);
    std::lock_guard<std::mutex> hold(mu_);
    if (!reg.ok()) {
      const RegistrationLeft left = registrationLeftBy(reg.error());
      runs_[index].registered = left == RegistrationLeft::kAccount;
      runs_[index].maybeRegistered = left == RegistrationLeft::kMaybeAccount;
      FailLocked(index, "register", reg.error(), false);
      return;
    }
    runs_[index].registered = true;
    runs_[index].uid = reg->UID;
    challenges_[index] = reg->ChallengeID;
    waiting_.push_back({index, Clock::now() + options_.otpTimeout});
    if (progress_ != nullptr) progress_->Registered();
    changed_.notify_all();
  }

  void Confirm(const Confirmable& account) {
    errors::Error err = steps_.confirmAccount(ctx_, runs_[account.index].email, account.challengeID, account.found);
    std::lock_guard<std::mutex> hold(mu_);
    if (err) {
      FailLocked(account.index, "register/confirm", err, false);
      return;
    }
    runs_[account.index].confirmed = true;
    --unfinished_;
    if (progress_ != nullptr) progress_->Confirmed();
    changed_.notify_all();
  }

  void FailLocked(size_t index, const char* step, errors::Error err, bool waitedForMail) {
    runs_[index].step = step;
    runs_[index].err = std::move(err);
    --unfinished_;
    if (progress_ != nullptr) progress_->Failed(waitedForMail);
    changed_.notify_all();
  }

  // Ends the waiting accounts whose time is up (all of them once the context
  // has ended); returns the addresses of the others and the latest limit.
  std::vector<std::string> WaitingLocked(Clock::time_point* latest) {
    const auto now = Clock::now();
    errors::Error ended = ctx_.Err();
    if (options_.deadlinePassed && errors::Is(ended, context::ErrDeadlineExceeded)) ended = options_.deadlinePassed;
    std::vector<std::string> addresses;
    std::vector<Waiting> still;
    for (const Waiting& w : waiting_) {
      if (ended) {
        FailLocked(w.index, "poll OTP", ended, true);
      } else if (now >= w.limit) {
        FailLocked(w.index, "poll OTP",
                   errors::Wrap(format::Sprintf("OTP not seen within %s", format::Duration(options_.otpTimeout)),
                                ErrOTPNotSeen),
                   true);
      } else {
        still.push_back(w);
        still.back().asked = true;
        addresses.push_back(runs_[w.index].email);
        *latest = std::max(*latest, w.limit);
      }
    }
    waiting_ = std::move(still);
    return addresses;
  }

  // Polls for the waiting accounts until every account has ended.
  void Poll() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return unfinished_ == 0 || !waiting_.empty(); });
      if (unfinished_ == 0) return;
      Clock::time_point latest = Clock::time_point::min();
      const std::vector<std::string> addresses = WaitingLocked(&latest);
      if (addresses.empty()) continue;
      lock.unlock();
      // A round gets no more time than the latest waiting account has left.
      auto [round, release] = context::WithDeadline(ctx_, latest);
      ++rounds_;
      const PollResults results = steps_.pollRound(round, addresses);
      release();
      lock.lock();
      TakeResultsLocked(results);
      const bool unanswered = std::any_of(addresses.begin(), addresses.end(),
                                          [&](const std::string& a) { return results.count(a) == 0; });
      // An account that was asked for and not answered is asked again after
      // the poll pause; an account that began waiting since is asked after the
      // round gap, so it does not wait out another account's pause.
      changed_.wait_for(lock, options_.roundGap, [this] { return unfinished_ == 0; });
      if (unanswered && options_.pollPause > options_.roundGap) {
        changed_.wait_for(lock, options_.pollPause - options_.roundGap,
                          [this] { return unfinished_ == 0 || AnyUnaskedLocked(); });
      }
    }
  }

  bool AnyUnaskedLocked() const {
    return std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return !w.asked; });
  }

  void TakeResultsLocked(const PollResults& results) {
    if (results.empty()) return;
    std::vector<Waiting> still;
    for (const Waiting& w : waiting_) {
      auto found = results.find(runs_[w.index].email);
      if (found == results.end()) {
        still.push_back(w);
      } else if (!found->second.ok()) {
        FailLocked(w.index, "poll OTP", found->second.error(), true);
      } else {
        toConfirm_.push_back({w.index, challenges_[w.index], *found->second});
        if (progress_ != nullptr) progress_->MailSeen();
      }
    }
    waiting_ = std::move(still);
    changed_.notify_all();
  }

  const context::Context& ctx_;
  const RunnerOptions& options_;
  const AccountSteps& steps_;
  Progress* const progress_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<AccountRun> runs_;
  std::vector<std::string> challenges_;
  std::deque<size_t> toRegister_;
  std::deque<Confirmable> toConfirm_;
  std::vector<Waiting> waiting_;
  size_t unfinished_;
  int64_t rounds_ = 0;  // only the poller touches it
};

}  // namespace

namespace {

std::vector<AccountRun> run(const context::Context& ctx, const std::vector<std::string>& addresses,
                            const std::vector<ResumedAccount>& resumed, const RunnerOptions& options,
                            const AccountSteps& steps, Progress* progress, int64_t* pollRounds) {
  if (addresses.empty() && resumed.empty()) return {};
  Runner runner(ctx, addresses, resumed, options, steps, progress);
  std::vector<AccountRun> runs = runner.Run();
  if (pollRounds != nullptr) *pollRounds = runner.rounds();
  return runs;
}

}  // namespace

const errors::Error ErrOTPNotSeen = errors::New("OTP not seen in time");

std::vector<AccountRun> runAccounts(const context::Context& ctx, const std::vector<std::string>& addresses,
                                    const RunnerOptions& options, const AccountSteps& steps, Progress* progress,
                                    int64_t* pollRounds) {
  return run(ctx, addresses, {}, options, steps, progress, pollRounds);
}

std::vector<AccountRun> resumeAccounts(const context::Context& ctx, const std::vector<ResumedAccount>& accounts,
                                       const RunnerOptions& options, const AccountSteps& steps, Progress* progress,
                                       int64_t* pollRounds) {
  return run(ctx, {}, accounts, options, steps, progress, pollRounds);
}

std::vector<std::string> failureReport(const std::vector<AccountRun>& runs) {
  std::vector<std::string> lines;
  size_t failed = 0, registered = 0, maybe = 0;
  std::map<std::string, size_t> unnamedBySteps;
  for (const AccountRun& run : runs) {
    if (run.registered) ++registered;
    if (run.maybeRegistered) ++maybe;
    if (!run.err) continue;
    if (++failed <= kFailuresNamed) {
      lines.push_back(format::Sprintf("%s: %s: %v", run.email, run.step, run.err));
    } else {
      ++unnamedBySteps[run.step];
    }
  }
  if (failed == 0) return {};
  if (failed > kFailuresNamed) {
    const size_t more = failed - kFailuresNamed;
    std::string sum = format::Sprintf("%d more %s failed:", more, more == 1 ? "account" : "accounts");
    for (const char* step : {"register", "poll OTP", "register/confirm"}) {
      if (auto n = unnamedBySteps[step]) sum += format::Sprintf(" %s %d,", step, n);
    }
    sum.pop_back();
    lines.push_back(sum);
  }
  const std::string atService =
      maybe == 0 ? format::Sprintf("%d %s registered at the service anyway", registered, registered == 1 ? "was" : "were")
                 : format::Sprintf("up to %d may be registered at the service anyway (%d for certain)",
                                   registered + maybe, registered);
  lines.push_back(format::Sprintf("%d of %d accounts failed; %s; nothing was granted and no result written", failed,
                                  runs.size(), atService));
  return lines;
}

}  // namespace brimwell::cmd
