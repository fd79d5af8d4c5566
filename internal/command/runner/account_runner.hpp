// Registering and confirming many accounts at once.
//
// At most `parallel` registrations and confirmations are in flight at a
// time; confirmations go first, so that an account whose code has come is
// finished before new ones are started. An account whose registration went
// through waits for its mail: one poller asks the mailbox for all waiting
// accounts in each round (every poll pause), and each account gives up on
// its own when its otp timeout, counted from its registration, has passed.
// An account that a round asked for and left without a code is asked
// again after the poll pause; an account that was not asked for yet is
// asked in the next round, which comes after a short gap that gathers
// registrations finishing together (it ends another account's pause early),
// so an account's first look at the mailbox is as prompt as in a run of one.
// The mailbox thus gets at most one round per gap, however many wait.
// Every account is carried to its end, confirmed or failed, before
// runAccounts returns; a failed account does not stop the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/command/console/progress.hpp"
#include "internal/command/registration/registration_json.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// A code that came for an account, and the message that brought it.
struct FoundCode {
  std::string code;
  std::string messageID;
};

// What one poll round found, by address: a code, or an error that ends that
// account's wait ("poll OTP: %v"). Addresses without news are left out.
using PollResults = std::map<std::string, errors::Result<FoundCode>>;

// The three steps of an account, as the runner calls them.
struct AccountSteps {
  std::function<errors::Result<registerResp>(const context::Context& ctx, const std::string& email)> registerAccount;
  // One poll round for the addresses in `waiting`.
  std::function<PollResults(const context::Context& ctx, const std::vector<std::string>& waiting)> pollRound;
  std::function<errors::Error(const context::Context& ctx, const std::string& email, const std::string& challengeID,
                              const FoundCode& found)>
      confirmAccount;
};

struct RunnerOptions {
  int64_t parallel = 8;
  std::chrono::nanoseconds otpTimeout{std::chrono::seconds(10)};
  // What ends the wait for mail of the accounts still waiting when the
  // context's deadline passes; empty: the context's own error.
  errors::Error deadlinePassed;
  std::chrono::nanoseconds pollPause{std::chrono::milliseconds(300)};
  std::chrono::nanoseconds roundGap{std::chrono::milliseconds(20)};
};

// Wrapped by the "OTP not seen within %s" failure of an account whose time
// for its mail is up.
extern const errors::Error ErrOTPNotSeen;

// How one account ended.
struct AccountRun {
  std::string email;
  std::string uid;
  bool registered = false;       // the service accepted the registration
  bool maybeRegistered = false;  // a failed registration that no answer tells about (see registrationLeftBy)
  bool confirmed = false;
  std::string step;  // the step that failed: "register", "poll OTP" or "register/confirm"
  errors::Error err;
};

// Runs every address of `addresses` through the steps and returns their
// ends in the same order. `progress` (may be null) is told of each change;
// `pollRounds` (may be null) gets the number of poll rounds made.
// Failures in the poll: "OTP not seen within %s" (the otp timeout) once an
// account's time is up, and options.deadlinePassed (or the context's error)
// once `ctx` has ended.
std::vector<AccountRun> runAccounts(const context::Context& ctx, const std::vector<std::string>& addresses,
                                    const RunnerOptions& options, const AccountSteps& steps, Progress* progress,
                                    int64_t* pollRounds = nullptr);

// An account whose registration an earlier run made: it waits for its mail
// until `limit`, then is confirmed. A poll round gets no more time than the
// latest limit leaves, so a limit should leave room for one.
struct ResumedAccount {
  std::string email;
  std::string uid;
  std::string challengeID;
  std::chrono::steady_clock::time_point limit;
};

// runAccounts for accounts registered already: the steps' registerAccount is
// never called; the ends come back in the order of `accounts`, each marked
// registered. Failures as runAccounts has them, but an account's time is up
// at its own limit.
std::vector<AccountRun> resumeAccounts(const context::Context& ctx, const std::vector<ResumedAccount>& accounts,
                                       const RunnerOptions& options, const AccountSteps& steps, Progress* progress,
                                       int64_t* pollRounds = nullptr);

// The most failed accounts that failureReport names one by one.
inline constexpr size_t kFailuresNamed = 20;

// The lines (without the progress prefix) that tell of the failed accounts
// of `runs`: "ADDRESS: STEP: ERROR" for each of the first kFailuresNamed in
// address order, one line summing up the rest by step, and last "%d of %d
// accounts failed; %d were registered at the service anyway; nothing was
// granted and no result written" or, when some registrations got no answer
// that tells, "...; up to %d may be registered at the service anyway (%d for
// certain); ...". Empty when none failed.
std::vector<std::string> failureReport(const std::vector<AccountRun>& runs);

}  // namespace brimwell::cmd
