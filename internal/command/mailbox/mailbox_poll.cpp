#include "internal/command/mailbox/mailbox_poll.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "internal/command/console/wait_notice.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// `now + timeout`, held at the end of the clock instead of overflowing.
Clock::time_point pollLimit(Clock::time_point now, std::chrono::nanoseconds timeout) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// The API that `name` names, or the one that answers.
errors::Result<std::unique_ptr<MailboxAPI>> pickMailboxAPI(const context::Context& ctx, std::string_view name,
                                                           const MailboxAccess& access) {
  if (name == kMailboxMailHog) return newMailHogAPI(access);
  if (name == kMailboxMailpit) return newMailpitAPI(access);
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
// `pause` while the limit has not passed and `ctx` has not ended, until it
// returns true or an error, which ends the loop; false counts the attempt as
// failed. True when an attempt succeeded, false when the limit passed first.
template <typename Attempt>
errors::Result<bool> retryUntil(const context::Context& ctx, Clock::time_point limit, std::chrono::nanoseconds pause,
                                Attempt attempt) {
  while (Clock::now() < limit && !ctx.Err()) {
    // An attempt gets no more than the loop has left, so a mailbox that
    // never answers cannot hold it past its limit.
    auto [bounded, release] = context::WithDeadline(ctx, limit);
    auto done = attempt(bounded);
    release();
    if (!done.ok()) return done.error();
    if (*done) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, limit - Clock::now()));
  }
  return false;
}

}  // namespace

namespace {

// Picks the API (unless `api` is given already) and, with `note`, notes the
// mail there, tried as noteMailbox says.
errors::Result<RunMailbox> openMailbox(const context::Context& ctx, const MailboxSettings& settings, MailWatch watch,
                                       bool note, std::unique_ptr<MailboxAPI> api) {
  const std::chrono::nanoseconds timeout = settings.pollTimeout;
  const WaitEnd end = waitEnd(ctx, timeout);
  const MailboxAccess& access = settings.access;
  RunMailbox mailbox{std::move(api), std::move(watch), settings.pollPause, settings.runTimeoutName};
  WaitNotice waiting("the mailbox at " + access.base, "no answer yet");
  // What the message reports: the last failure, except that an attempt cut
  // short by the limit does not hide what the attempts before it met.
  errors::Error last;
  auto failed = [&](const errors::Error& err) -> errors::Result<bool> {
    if (mailboxFailureIsFinal(err)) return err;
    if (!last || !errors::Is(err, context::ErrDeadlineExceeded)) last = err;
    waiting.Because(last.Message());
    return false;
  };
  auto attempt = [&](const context::Context& c) -> errors::Result<bool> {
    if (!mailbox.api) {
      auto picked = pickMailboxAPI(c, settings.api, access);
      if (!picked.ok()) return failed(picked.error());
      mailbox.api = std::move(*picked);
    }
    if (!note) return true;
    if (errors::Error err = mailbox.watch.Note(c, *mailbox.api)) return failed(err);
    return true;
  };
  // Without a limit ahead, one attempt all the same: a run that does not
  // wait for its mail still needs to know what was there before.
  auto done = timeout > std::chrono::nanoseconds::zero() ? retryUntil(ctx, end.at, mailbox.pollPause, attempt)
                                                         : attempt(ctx);
  waiting.End();
  if (!done.ok()) return done.error();
  if (*done) return mailbox;
  if (mailboxAnswered(last)) return last;
  const std::string within = end.runDeadline ? format::Sprintf("before the run's deadline (%s)", settings.runTimeoutName)
                                             : format::Sprintf("within %s", format::Duration(timeout));
  if (!last) return format::Errorf("no answer %s", within);
  return format::Errorf("no answer %s: %w", within, last);
}

}  // namespace

errors::Result<RunMailbox> noteMailbox(const context::Context& ctx, const MailboxSettings& settings,
                                       const std::vector<std::string>& addresses, std::unique_ptr<MailboxAPI> api) {
  return openMailbox(ctx, settings, MailWatch(addresses), /*note=*/true, std::move(api));
}

errors::Result<RunMailbox> watchMailSince(const context::Context& ctx, const MailboxSettings& settings,
                                          const std::vector<std::string>& addresses,
                                          const std::vector<int64_t>& since) {
  return openMailbox(ctx, settings, MailWatch::Since(addresses, since), /*note=*/false, nullptr);
}

errors::Result<CodeMail> pollOTP(const context::Context& ctx, RunMailbox& mailbox, std::chrono::nanoseconds timeout) {
  const WaitEnd end = waitEnd(ctx, timeout);
  const std::vector<std::string>& addresses = mailbox.watch.addresses();
  WaitNotice waiting(format::Sprintf("the code's mail to %s in %s", addresses.empty() ? "" : addresses.front(),
                                     mailbox.api->Name()));
  CodeMail found;
  auto done = retryUntil(ctx, end.at, mailbox.pollPause, [&](const context::Context& attempt) -> errors::Result<bool> {
    auto looks = mailbox.watch.Look(attempt, *mailbox.api);
    if (!looks.ok()) {
      if (errors::Is(looks.error(), ErrMailboxLoginRefused)) return looks.error();
      if (!errors::Is(looks.error(), context::ErrDeadlineExceeded)) waiting.Because(looks.error().Message());
      return false;
    }
    waiting.Because({});
    const AddressLook& look = looks->front();
    if (look.conflict) return look.conflict;
    if (!look.mail) return false;
    found = *look.mail;
    return true;
  });
  waiting.End();
  if (!done.ok()) return done.error();
  if (*done) return found;
  if (end.runDeadline) return otpNotSeenBeforeDeadline(mailbox.runTimeoutName);
  return format::Errorf("OTP not seen within %s", format::Duration(timeout));
}

errors::Error otpNotSeenBeforeDeadline(std::string_view runTimeoutName) {
  return format::Errorf("OTP not seen before the run's deadline (%s)", runTimeoutName);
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
