/*
 * Keeps one lease document in the store so that a single process at a time holds the seed lock.
 * Acquire loops over insert, read and, for a stale lease, takeOver, sleeping between rounds until
 * it wins or the context ends. A random token made for each Acquire ties the stored document to
 * the object that wrote it, and updates and deletes filter on that token. takeSeedLock parks the
 * winning object in a process-wide pointer, from which releaseSeedLock later removes it; each of
 * the two mutexes guards only its own field and is not held during store calls.
 */
#include "cmd/brimwell/seed_lock.hpp"

#include <bson/bson.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "cmd/brimwell/run_limits.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/oid.hpp"
#include "internal/library/mongo/record/codec.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;
using mongo::record::AppendID;
using mongo::record::AppendInt64;
using mongo::record::AppendText;

constexpr auto kFirstPause = 50ms;
constexpr auto kLongestPause = 500ms;
// Short, as the signal end waits for it; a lease not given back expires.
constexpr auto kReleaseTime = 1s;
// How long a takeover claim lasts: far longer than the one update it guards.
constexpr auto kClaimTime = 10s;

// BSON dates count milliseconds since the epoch, so anything finer is dropped.
int64_t millis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "2026-05-20T10:00:00.123Z"
std::string utcText(WallClock::time_point t) { return logger::Timestamp(t, 0); }

std::string hostName() {
  // Zeroed and filled to one byte less than its size, so the name stays terminated even if it is
  // cut short.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// False only when no process `pid` exists (on this host); a pid that cannot
// be a process's counts as gone.
bool processExists(int64_t pid) {
  // Must come before kill, where zero and negative values address process groups instead of one
  // process.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only probes and delivers nothing. A failure such as EPERM still proves that the
  // process exists; ESRCH alone means it is gone.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void appendDate(bson_t* doc, const char* key, WallClock::time_point t) {
  bson_append_date_time(doc, key, -1, millis(t));
}

// Shared by the insert and the takeover's $set, so a takeover overwrites every field of the old
// holder and leaves only "_id" as it was.
void appendHolder(bson_t* doc, const LeaseHolder& h, const objectid::ObjectID& token) {
  AppendText(doc, "host", h.Host);
  AppendInt64(doc, "pid", h.PID);
  appendDate(doc, "since", h.Since);
  appendDate(doc, "until", h.Until);
  AppendID(doc, "token", token);
}

mongo::Document idFilter(const std::string& id) {
  mongo::Document filter;
  AppendText(filter.get(), "_id", id);
  return filter;
}

// Matches only while the document still carries `token`; once someone else has replaced it, an
// update or delete with this filter touches nothing.
mongo::Document idFilter(const std::string& id, const objectid::ObjectID& token) {
  mongo::Document filter = idFilter(id);
  AppendID(filter.get(), "token", token);
  return filter;
}

// The claim that guards the takeover of the lease with `token`.
std::string claimID(const objectid::ObjectID& token) { return std::string("takeover-") + token.Hex(); }

nlohmann::json rendered(const std::string& id, const LeaseHolder& h, const objectid::ObjectID& token) {
  return {{"ID", id},           {"Host", h.Host},   {"PID", h.PID}, {"Since", utcText(h.Since)},
          {"Until", utcText(h.Until)}, {"Token", token.Hex()}};
}

// A lease is stale from the very instant of its Until. Before that, only a dead pid on our own
// host counts, since a pid says nothing about processes on another machine. If the pid has been
// reused by a new process, the lease simply stands until it expires.
bool stale(const LeaseHolder& holder, const LeaseHolder& self, WallClock::time_point now) {
  if (holder.Until <= now) return true;
  return holder.Host == self.Host && !processExists(holder.PID);
}

std::string describe(const LeaseHolder& h) {
  return format::Sprintf("pid %d on %s since %s, until %s", h.PID, h.Host, utcText(h.Since), utcText(h.Until));
}

// The process's lease, for releaseSeedLock.
std::mutex processLockMu;
// Null until takeSeedLock succeeds and again after releaseSeedLock.
std::shared_ptr<SeedLock> processLock;

}  // namespace

LeaseHolder ThisProcess(const context::Context& ctx) {
  LeaseHolder self;
  self.Host = hostName();
  self.PID = getpid();
  self.Since = WallClock::now();
  // With 20 s left on the context the lease lasts 25.5 s from Since; without a deadline it lasts
  // 60 + 5.5 = 65.5 s.
  const auto left = ctx.Remaining().value_or(kRunDeadline);
  self.Until = self.Since + std::chrono::duration_cast<WallClock::duration>(left + kSignalGrace);
  return self;
}

errors::Error SeedLock::Acquire(const context::Context& ctx, const LeaseHolder& self) {
  // One token serves all rounds of this call, so whichever of insert or takeover succeeds, held_
  // names the stored lease.
  const objectid::ObjectID token = objectid::ObjectID::New();
  auto pause = std::chrono::duration_cast<context::Clock::duration>(kFirstPause);
  bool announced = false;
  for (;;) {
    auto inserted = insert(ctx, kSeedLockID, self, token);
    if (!inserted.ok()) return inserted.error();
    if (*inserted) break;

    auto current = read(ctx, kSeedLockID);
    if (!current.ok()) return current.error();
    // No pause here: the id is free, so the next insert may succeed at once.
    if (!current->has_value()) continue;  // given back meanwhile
    const Lease& other = **current;
    if (stale(other.holder, self, WallClock::now())) {
      auto won = takeOver(ctx, other, self, token);
      if (!won.ok()) return won.error();
      if (*won) break;
      // Another waiter is taking it over: wait for that one like any holder.
    }

    if (!announced) {
      logf("waiting for the seed lock, held by %s", describe(other.holder));
      announced = true;
    }
    // The sleep never runs past the deadline: with 30 ms left, a 200 ms pause becomes 30 ms. The
    // clamp to zero covers a deadline that has already passed.
    const auto left = ctx.Remaining().value_or(pause);
    std::this_thread::sleep_for(std::max(std::min(pause, left), context::Clock::duration::zero()));
    // Checked after the sleep, so the error can name the holder that was last seen.
    if (errors::Error done = ctx.Err()) return format::Errorf("held by %s: %w", describe(other.holder), done);
    // The pauses run 50, 100, 200, 400, then 500 ms for every later round.
    pause = std::min(pause * 2, std::chrono::duration_cast<context::Clock::duration>(kLongestPause));
  }
  std::lock_guard<std::mutex> hold(mu_);
  // Set only once the lease is stored, so Release after a failed Acquire does nothing.
  held_ = token;
  return {};
}

errors::Error SeedLock::Release(const context::Context& ctx) {
  std::optional<objectid::ObjectID> token;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Taking the token out under the mutex means that of two concurrent calls only one sends the
    // delete. If that delete fails, the token is gone and a second call will not retry it.
    token.swap(held_);
  }
  if (!token) return {};
  return locks_->DeleteOne(ctx, idFilter(kSeedLockID, *token)).error();
}

errors::Result<bool> SeedLock::insert(const context::Context& ctx, const std::string& id, const LeaseHolder& holder,
                                      const objectid::ObjectID& token) {
  mongo::Document doc;
  AppendText(doc.get(), "_id", id);
  appendHolder(doc.get(), holder, token);
  errors::Error err = locks_->InsertOne(ctx, doc, rendered(id, holder, token));
  if (!err) return true;
  // A duplicate key is the normal answer that someone holds `id`, not a failure.
  if (mongo::IsDuplicateKey(err)) return false;
  return err;
}

errors::Result<std::optional<SeedLock::Lease>> SeedLock::read(const context::Context& ctx, const std::string& id) {
  std::vector<mongo::Document> docs;
  if (errors::Error err = locks_->Find(ctx, idFilter(id), nullptr, &docs)) return err;
  if (docs.empty()) return std::optional<Lease>{};
  Lease lease;
  bson_iter_t it;
  const bson_t* doc = docs.front().get();
  // Token and until are required, as a takeover cannot match without the first nor judge expiry
  // without the second. The other fields may be missing and keep their defaults; a missing pid
  // stays 0, which processExists reports as gone.
  bool ok = bson_iter_init_find(&it, doc, "token") && BSON_ITER_HOLDS_OID(&it);
  if (ok) lease.token = mongo::FromOID(*bson_iter_oid(&it));
  if (ok && (ok = bson_iter_init_find(&it, doc, "until") && BSON_ITER_HOLDS_DATE_TIME(&it))) {
    lease.holder.Until = WallClock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
  }
  if (!ok) {
    return format::Errorf("%q in %s has no token or until, so this tool did not write it; remove it by hand", id,
                          kSeedLockCollection);
  }
  if (bson_iter_init_find(&it, doc, "since") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
    lease.holder.Since = WallClock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
  }
  if (bson_iter_init_find(&it, doc, "host") && BSON_ITER_HOLDS_UTF8(&it)) lease.holder.Host = bson_iter_utf8(&it, nullptr);
  if (bson_iter_init_find(&it, doc, "pid") && BSON_ITER_HOLDS_NUMBER(&it)) lease.holder.PID = bson_iter_as_int64(&it);
  return std::optional<Lease>(std::move(lease));
}

// The update alone decides between waiters where the server applies a
// filtered update atomically. The claim, an insert keyed by the stale
// lease's token, makes it so on servers that match and write in two steps:
// only the waiter whose claim went in updates at all. A claim left by a
// waiter that died before its update is removed once it is stale itself.
errors::Result<bool> SeedLock::takeOver(const context::Context& ctx, const Lease& old, const LeaseHolder& self,
                                        const objectid::ObjectID& token) {
  const std::string claim = claimID(old.token);
  LeaseHolder claimant = self;
  // Replaces the run-length Until, so a claim whose owner died blocks other waiters for about 10 s
  // at most.
  claimant.Until = WallClock::now() + kClaimTime;
  // The claim is stored under our own token, which lets the delete below remove exactly this one.
  auto claimed = insert(ctx, claim, claimant, token);
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) {
    auto other = read(ctx, claim);
    if (!other.ok()) return other.error();
    if (other->has_value() && stale((*other)->holder, self, WallClock::now())) {
      if (errors::Error err = locks_->DeleteOne(ctx, idFilter(claim, (*other)->token)).error()) return err;
    }
    // Returned even after a stale claim was removed: the caller waits one pause, and its next
    // round can insert a fresh claim.
    return false;
  }

  mongo::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  appendHolder(&set, self, token);
  bson_append_document_end(update.get(), &set);
  // Filtering on the old token makes this match 0 documents if the lease was released or replaced
  // since it was read. An upsert would instead try to insert a new document.
  auto matched = locks_->UpdateOne(ctx, idFilter(kSeedLockID, old.token), update, /*upsert=*/false);
  // Runs before the update's result is looked at, so a failed or unmatched update does not leave
  // the claim behind.
  errors::Error tidy = locks_->DeleteOne(ctx, idFilter(claim, token)).error();
  if (!matched.ok()) return matched.error();
  if (*matched != 1) return false;
  if (tidy) return tidy;
  return true;
}

errors::Error takeSeedLock(const context::Context& ctx, std::shared_ptr<mongo::DocumentDBUseCase> handle) {
  // The model lives as long as the handle, which is never closed.
  std::shared_ptr<mongo::Model> locks(handle, &handle->GetClient());
  auto lock = std::make_shared<SeedLock>(std::move(locks));
  // The lock is published only after Acquire succeeds; on failure the object is dropped and
  // releaseSeedLock finds nothing to give back.
  if (errors::Error err = lock->Acquire(ctx, ThisProcess(ctx))) return err;
  std::lock_guard<std::mutex> hold(processLockMu);
  processLock = std::move(lock);
  return {};
}

void releaseSeedLock() {
  std::shared_ptr<SeedLock> lock;
  {
    std::lock_guard<std::mutex> hold(processLockMu);
    // Swapping under the mutex lets just one caller do the release. Another caller returns at
    // once, possibly before the delete has finished.
    lock.swap(processLock);
  }
  if (!lock) return;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kReleaseTime);
  (void)lock->Release(ctx);
  cancel();
}

}  // namespace brimwell::cmd
