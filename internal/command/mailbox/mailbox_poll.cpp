#include "internal/command/mailbox/mailbox_poll.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "internal/command/options/settings.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = 300ms;

// `now + timeout`, held at the end of the clock instead of overflowing.
Clock::time_point pollLimit(Clock::time_point now, std::chrono::nanoseconds timeout) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// The API that the "mailbox-api" setting names, or the one that answers.
errors::Result<std::unique_ptr<MailboxAPI>> pickMailboxAPI(const context::Context& ctx,
                                                           const MailboxAccess& access) {
  if (flagMailboxAPI == kMailboxMailHog) return newMailHogAPI(access);
  if (flagMailboxAPI == kMailboxMailpit) return newMailpitAPI(access);
  return detectMailboxAPI(ctx, access);
}

// The end of a wait of `timeout` from now within `ctx`: its own limit or
// the context's deadline, whichever comes first.
struct WaitEnd {
  Clock::time_point at;
  bool runDeadline;  // the context's deadline comes first
};

WaitEnd waitEnd(const context::Context& ctx, std::chrono::nanoseconds timeout) {
  const Clock::time_point own = pollLimit(Clock::now(), timeout);
  const auto deadline = ctx.Deadline();
  if (deadline && *deadline < own) return {*deadline, true};
  return {own, false};
}

// Calls `attempt` with a context bound by `limit` (and `ctx`) every
// kPollPause while the limit has not passed and `ctx` has not ended, until it
// returns true or an error, which ends the loop; false counts the attempt as
// failed. True when an attempt succeeded, false when the limit passed first.
template <typename Attempt>
errors::Result<bool> retryUntil(const context::Context& ctx, Clock::time_point limit, Attempt attempt) {
  while (Clock::now() < limit && !ctx.Err()) {
    // An attempt gets no more than the loop has left, so a mailbox that
    // never answers cannot hold it past its limit.
    auto [bounded, release] = context::WithDeadline(ctx, limit);
    errors::Result<bool> done = attempt(bounded);
    release();
    if (!done.ok()) return done.error();
    if (*done) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollPause, limit - Clock::now()));
  }
  return false;
}

}  // namespace

errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const std::vector<std::string>& addresses,
                                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds runTimeout) {
  const WaitEnd end = waitEnd(ctx, timeout);
  const MailboxAccess access = mailboxAccess(flagMailhog, flagMailboxUser, flagMailboxPassword);
  RunMailbox mailbox{nullptr, MailWatch(addresses)};
  // What the message reports: the last failure, except that an attempt cut
  // short by the limit does not hide what the attempts before it met.
  errors::Error last;
  auto failed = [&](const errors::Error& err) -> errors::Result<bool> {
    if (errors::Is(err, ErrMailboxLoginRefused)) return err;
    if (!last || !errors::Is(err, context::ErrDeadlineExceeded)) last = err;
    return false;
  };
  auto done = retryUntil(ctx, end.at, [&](const context::Context& attempt) -> errors::Result<bool> {
    if (!mailbox.api) {
      auto api = pickMailboxAPI(attempt, access);
      if (!api.ok()) return failed(api.error());
      mailbox.api = std::move(*api);
    }
    if (errors::Error err = mailbox.watch.Note(attempt, *mailbox.api)) return failed(err);
    return true;
  });
  if (!done.ok()) return done.error();
  if (*done) return mailbox;
  const std::string within = end.runDeadline
                                 ? format::Sprintf("before the run's deadline (-timeout %s)", format::Duration(runTimeout))
                                 : format::Sprintf("within %s", format::Duration(timeout));
  if (!last) return format::Errorf("no answer %s", within);
  return format::Errorf("no answer %s: %w", within, last);
}

errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout,
                                 std::chrono::nanoseconds runTimeout) {
  const WaitEnd end = waitEnd(ctx, timeout);
  CodeMail found;
  auto done = retryUntil(ctx, end.at, [&](const context::Context& attempt) -> errors::Result<bool> {
    auto looks = mailbox.watch.Look(attempt, *mailbox.api);
    if (!looks.ok()) {
      if (errors::Is(looks.error(), ErrMailboxLoginRefused)) return looks.error();
      return false;
    }
    const AddressLook& look = looks->front();
    if (look.conflict) return look.conflict;
    if (!look.mail) return false;
    found = *look.mail;
    return true;
  });
  if (!done.ok()) return done.error();
  if (*done) return found;
  if (end.runDeadline) return otpNotSeenBeforeDeadline(runTimeout);
  return format::Errorf("OTP not seen within %s", format::Duration(timeout));
}

errors::Error otpNotSeenBeforeDeadline(std::chrono::nanoseconds runTimeout) {
  return format::Errorf("OTP not seen before the run's deadline (-timeout %s)", format::Duration(runTimeout));
}

std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  constexpr int64_t kPerSecond = 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond);
}

}  // namespace brimwell::cmd
