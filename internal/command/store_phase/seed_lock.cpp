#include "internal/command/store_phase/seed_lock.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/command/console/signals.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"

namespace brimwell::cmd {

const errors::Error ErrSeedLockLost = errors::New(
    "lost: the lease was gone when this run gave it back (taken over after it ended, or removed by hand), so "
    "another run may have written at the same time; the next run repairs what that left");

namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;
using context::Clock;

constexpr auto kFirstPause = 50ms;
constexpr auto kLongestPause = 500ms;
// Short, as the signal end waits for it; a lease not given back ends on its own.
constexpr auto kReleaseTime = 1s;
// How long a takeover claim lasts: far longer than the one update it guards.
constexpr auto kClaimTime = 10s;
// No run's lease ends further ahead than this; one that does was not
// written by a run, and waiting for it is pointless.
constexpr auto kLongestLease = kMaxRunDeadline + kSignalGrace + 10s;
constexpr const char* kClaimPrefix = "takeover-";

WallClock::duration wall(Clock::duration d) { return std::chrono::duration_cast<WallClock::duration>(d); }

// "2026-05-20T10:00:00.123Z"
std::string utcText(WallClock::time_point t) { return logger::Timestamp(t, 0); }

std::string describe(const mongo::Lease& l) {
  return format::Sprintf("pid %d on %s since %s, until %s", l.PID, l.Host, utcText(l.Since), utcText(l.Until));
}

// The exact way to remove a lease whose holder is known to be gone.
std::string removalHint(const mongo::Lease& l) {
  return format::Sprintf(
      "if that run is gone, remove the lease by hand in the run's database: "
      "db.%s.deleteOne({_id: %q, token: ObjectId(%q)})",
      kSeedLockCollection, l.ID, l.Token.Hex());
}

mongo::Lease leaseOf(const ProcessIdentity& self, std::string id, objectid::ObjectID token) {
  mongo::Lease l;
  l.ID = std::move(id);
  l.Host = self.Host;
  l.PID = self.PID;
  l.BootID = self.BootID;
  l.PIDNamespace = self.PIDNamespace;
  l.Started = self.Started;
  l.Token = token;
  return l;
}

ProcessIdentity holderOf(const mongo::Lease& l) {
  return ProcessIdentity{l.Host, l.PID, l.BootID, l.PIDNamespace, l.Started};
}

// True when `l` has ended for certain in the store's time.
bool ended(const mongo::Lease& l, const mongo::ServerClock& clock) { return l.Until <= clock.Earliest(Clock::now()); }

// The process's lease, for releaseSeedLock.
std::mutex processLockMu;
std::shared_ptr<SeedLock> processLock;

}  // namespace

errors::Error SeedLock::Acquire(const context::Context& ctx, const ProcessIdentity& self) {
  auto clock = store_.Clock(ctx);
  if (!clock.ok()) return clock.error();
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kRunDeadline);
  mongo::Lease mine = leaseOf(self, kSeedLockID, objectid::ObjectID::New());
  mine.Until = clock->Latest(deadline) + wall(kSignalGrace);
  // From here on a release removes whatever this token may have left.
  hold(mine.Token, false);

  Clock::duration pause = kFirstPause;
  bool announced = false;
  bool absent = true;  // as far as this run knows
  for (;;) {
    if (absent) {
      mine.Since = clock->At(Clock::now());
      auto inserted = tryInsert(ctx, mine);
      if (!inserted.ok()) return inserted.error();
      if (*inserted) break;
    }
    // Read before the next insert, so that waiting costs no failed insert.
    auto current = store_.Read(ctx, kSeedLockID);
    if (!current.ok()) return current.error();
    absent = !current->has_value();
    if (absent) continue;  // given back meanwhile
    const mongo::Lease& other = **current;
    if (ended(other, *clock) || CertainlyGone(holderOf(other), self)) {
      mine.Since = clock->At(Clock::now());
      auto won = takeOver(ctx, *clock, other, mine);
      if (!won.ok()) return won.error();
      if (*won) break;
      // Another waiter is taking it over: wait for that one like any holder.
    } else if (other.Until > clock->Latest(Clock::now()) + wall(kLongestLease)) {
      return format::Errorf("held by %s, which no run of this tool writes; %s", describe(other), removalHint(other));
    }

    if (!announced) {
      progress_("waiting for the seed lock, held by " + describe(other));
      announced = true;
    }
    const auto left = ctx.Remaining().value_or(pause);
    std::this_thread::sleep_for(std::max(std::min(pause, left), Clock::duration::zero()));
    if (errors::Error done = ctx.Err()) {
      return format::Errorf("held by %s: %w; %s", describe(other), done, removalHint(other));
    }
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestPause));
  }
  hold(mine.Token, true);
  return {};
}

errors::Error SeedLock::Release(const context::Context& ctx) {
  std::optional<objectid::ObjectID> token;
  bool certain = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    token.swap(token_);
    certain = std::exchange(certain_, false);
  }
  if (!token) return {};
  auto removed = store_.Release(ctx, kSeedLockID, *token);
  if (!removed.ok()) return removed.error();
  if (!*removed && certain) return ErrSeedLockLost;
  return {};
}

void SeedLock::hold(const objectid::ObjectID& token, bool certain) {
  std::lock_guard<std::mutex> guard(mu_);
  token_ = token;
  certain_ = certain;
}

errors::Result<bool> SeedLock::tryInsert(const context::Context& ctx, const mongo::Lease& lease) {
  auto inserted = store_.Insert(ctx, lease);
  if (inserted.ok()) return inserted;
  return ours(ctx, lease.ID, lease.Token, inserted.error());
}

// A request whose reply was lost may still have been applied: the document
// `id` tells. True when it carries `token`; otherwise `why`.
errors::Result<bool> SeedLock::ours(const context::Context& ctx, const std::string& id,
                                    const objectid::ObjectID& token, const errors::Error& why) {
  if (ctx.Err()) return why;
  auto stored = store_.Read(ctx, id);
  if (stored.ok() && stored->has_value() && (*stored)->Token == token) return true;
  return why;
}

// The update alone decides between waiters where the server applies a
// filtered update atomically. The claim, an insert keyed by the old lease's
// token, makes it so on servers that match and write in two steps: only the
// waiter whose claim went in updates at all. A claim left by a waiter that
// died before its update is removed once it has ended.
errors::Result<bool> SeedLock::takeOver(const context::Context& ctx, const mongo::ServerClock& clock,
                                        const mongo::Lease& old, const mongo::Lease& next) {
  mongo::Lease claim = next;
  claim.ID = kClaimPrefix + old.Token.Hex();
  claim.Until = clock.Latest(Clock::now()) + wall(kClaimTime);
  auto claimed = tryInsert(ctx, claim);
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) {
    auto other = store_.Read(ctx, claim.ID);
    if (!other.ok()) return other.error();
    if (other->has_value() && ended(**other, clock)) {
      if (auto removed = store_.Release(ctx, claim.ID, (*other)->Token); !removed.ok()) return removed.error();
    }
    return false;
  }

  auto matched = store_.TakeOver(ctx, old.Token, next);
  errors::Result<bool> won = matched.ok() ? matched : ours(ctx, kSeedLockID, next.Token, matched.error());
  // This waiter's claim and any claim that has ended; a failure here leaves
  // claims that a later takeover removes.
  (void)store_.RemoveEnded(ctx, kClaimPrefix, next.Token, clock.Earliest(Clock::now()));
  return won;
}

errors::Error takeSeedLock(const context::Context& ctx, std::shared_ptr<mongo::DocumentDBUseCase> handle,
                           ProgressFunc progress) {
  // The model lives as long as the handle, which is never closed.
  std::shared_ptr<mongo::Model> locks(handle, &handle->GetClient());
  auto lock = std::make_shared<SeedLock>(std::move(locks), std::move(progress));
  {
    // Registered first, so that an end of the run while the lease is being
    // taken still removes whatever it left.
    std::lock_guard<std::mutex> guard(processLockMu);
    processLock = lock;
  }
  return lock->Acquire(ctx, ThisProcessIdentity());
}

errors::Error releaseSeedLock() {
  std::shared_ptr<SeedLock> lock;
  {
    std::lock_guard<std::mutex> guard(processLockMu);
    lock.swap(processLock);
  }
  if (!lock) return {};
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kReleaseTime);
  errors::Error err = lock->Release(ctx);
  cancel();
  return errors::Is(err, ErrSeedLockLost) ? err : errors::Error{};
}

}  // namespace brimwell::cmd
