#include "internal/command/pool/store_pool.hpp"

#include <algorithm>
#include <cctype>

#include "internal/command/ledger/password_check.hpp"
#include "internal/command/console/log.hpp"
#include "internal/command/console/signals.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"

namespace brimwell::cmd {
namespace {

using context::Clock;
using WallClock = std::chrono::system_clock;

constexpr size_t kLongestName = 64;
// How long a takeover's guard lasts: far longer than the one update it guards.
constexpr auto kGuardTime = std::chrono::seconds(10);
// How long a holder is seen gone before its claims are taken over.
constexpr auto kSettle = std::chrono::seconds(2);

const std::vector<AccountState> kOpenStates = {AccountState::kClaimed, AccountState::kRegistered,
                                               AccountState::kConfirming};

bool isOpen(AccountState state) {
  return std::find(kOpenStates.begin(), kOpenStates.end(), state) != kOpenStates.end();
}

WallClock::duration wall(Clock::duration d) { return std::chrono::duration_cast<WallClock::duration>(d); }

std::vector<std::string> names(const std::vector<AccountState>& states) {
  std::vector<std::string> out;
  for (AccountState s : states) out.push_back(poolStateName(s));
  return out;
}

std::optional<AccountState> stateNamed(const std::string& name) {
  for (AccountState s : {AccountState::kClaimed, AccountState::kRegistered, AccountState::kConfirming,
                         AccountState::kConfirmed, AccountState::kTaken, AccountState::kStranded}) {
    if (name == poolStateName(s)) return s;
  }
  return std::nullopt;
}

LedgerAccount accountOf(const mongo::PoolAccount& a) {
  LedgerAccount out;
  out.email = a.Email;
  out.number = a.Number;
  out.uid = a.UID;
  out.challengeID = a.ChallengeID;
  out.registeredAt = a.RegisteredAt;
  out.expiresIn = a.ExpiresIn;
  // A state that no run writes counts as stranded: it is never used.
  out.state = stateNamed(a.State).value_or(AccountState::kStranded);
  out.strandedWhy = a.Why;
  return out;
}

LedgerAccount accountOf(const mongo::RosterEntry& e) {
  LedgerAccount out;
  out.email = e.Email;
  out.number = e.Number;
  out.uid = e.UID;
  out.state = AccountState::kConfirmed;
  return out;
}

mongo::RosterEntry entryOf(const LedgerAccount& a) { return mongo::RosterEntry{a.number, a.email, a.uid}; }

// True for the states that no run changes again.
bool settledState(const std::string& name) {
  const std::optional<AccountState> state = stateNamed(name);
  return state && !isOpen(*state);
}

// True when `entries` may follow the roster's accounts up to number `last`
// as a part of at most `size` accounts: numbers rising, every account named.
bool follows(const std::vector<mongo::RosterEntry>& entries, int64_t last, size_t size) {
  if (entries.size() > size) return false;
  for (const mongo::RosterEntry& e : entries) {
    if (e.Number <= last || e.Email.empty() || e.UID.empty()) return false;
    last = e.Number;
  }
  return true;
}

ProcessIdentity holderOf(const mongo::Lease& l) {
  return ProcessIdentity{l.Host, l.PID, l.BootID, l.PIDNamespace, l.Started};
}

// What a write of a run's claims gets once the run has ended them.
errors::Error endedIn(const std::string& path) {
  return format::Errorf("%s: this run has ended its claims, and writes nothing more to them", path);
}

// The header's setup against the run's, as the accounts file checks its own.
errors::Error checkHeader(const mongo::PoolHeader& h, const LedgerSettings& settings) {
  LedgerContent content;
  content.hasHeader = true;
  content.header = LedgerHeader{kLedgerVersion, h.Base, h.Tenant, h.Database, h.Email, h.PasswordCheck};
  content.tenantID = h.TenantID;
  return checkLedgerSetup(content, settings);
}

}  // namespace

const char* poolStateName(AccountState state) {
  switch (state) {
    case AccountState::kClaimed:
      return "claimed";
    case AccountState::kRegistered:
      return "registered";
    case AccountState::kConfirming:
      return "confirming";
    case AccountState::kConfirmed:
      return "confirmed";
    case AccountState::kTaken:
      return "taken";
    case AccountState::kStranded:
      return "stranded";
  }
  return "stranded";
}

bool isStorePool(const std::string& accounts) { return accounts.rfind(kStorePoolPrefix, 0) == 0; }

errors::Result<std::string> storePoolName(const std::string& accounts) {
  std::string name = accounts.substr(std::min(accounts.size(), std::char_traits<char>::length(kStorePoolPrefix)));
  const bool fits = !name.empty() && name.size() <= kLongestName &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
                    });
  if (!fits) {
    return format::Errorf("%q: a pool's name is 1 to %d letters, digits, \".\", \"_\" and \"-\" after %q", accounts,
                          kLongestName, kStorePoolPrefix);
  }
  return name;
}

errors::Result<std::unique_ptr<StorePool>> StorePool::Open(const context::Context& ctx,
                                                           std::shared_ptr<mongo::Model> accounts,
                                                           std::shared_ptr<mongo::Model> locks,
                                                           std::shared_ptr<mongo::Model> rosters,
                                                           const LedgerSettings& settings,
                                                           const ProcessIdentity& self, RosterShape shape) {
  auto name = storePoolName(settings.path);
  if (!name.ok()) return name.error();
  mongo::AccountPool pool(accounts);
  auto clock = pool.Clock(ctx);
  if (!clock.ok()) return clock.error();
  mongo::Lease lease;
  lease.Host = self.Host;
  lease.PID = self.PID;
  lease.BootID = self.BootID;
  lease.PIDNamespace = self.PIDNamespace;
  lease.Started = self.Started;
  lease.Token = objectid::ObjectID::New();
  lease.Since = clock->At(Clock::now());
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kRunDeadline);
  lease.Until = clock->Latest(deadline) + wall(kSignalGrace);
  std::unique_ptr<StorePool> opened(new StorePool(ctx, std::move(accounts), std::move(locks), std::move(rosters),
                                                  kStorePoolPrefix + *name, *name, lease, *clock, self, shape));
  opened->leaseEnds_ = deadline + kSignalGrace;

  auto header = opened->pool_.ReadHeader(ctx, *name);
  if (!header.ok()) return header.error();
  if (!header->has_value() && settings.readOnly) {
    return format::Errorf("%s: no such pool in the database %q", opened->path_, settings.database);
  }
  if (!header->has_value()) {
    if (errors::Error err = opened->pool_.CreateIndexes(ctx)) return err;
    auto check = makePasswordCheck(settings.password);
    if (!check.ok()) return check.error();
    mongo::PoolHeader mine{objectid::ObjectID::New(), *name,          settings.base, settings.tenant,
                           settings.database,          settings.email, *check,        ""};
    auto inserted = opened->pool_.InsertHeader(ctx, mine);
    if (!inserted.ok()) return inserted.error();
    if (*inserted) {
      opened->header_ = std::move(mine);
    } else {
      // Another run made the pool meanwhile.
      header = opened->pool_.ReadHeader(ctx, *name);
      if (!header.ok()) return header.error();
    }
  }
  if (header->has_value()) opened->header_ = **header;
  LedgerSettings named = settings;
  named.path = opened->path_;
  if (errors::Error err = checkHeader(opened->header_, named)) return err;
  return opened;
}

std::vector<LedgerAccount> StorePool::mine() const {
  std::vector<LedgerAccount> out;
  {
    std::lock_guard<std::mutex> hold(mu_);
    out.reserve(mine_.size());
    for (const auto& [email, a] : mine_) out.push_back(accountOf(a));
  }
  std::sort(out.begin(), out.end(), [](const LedgerAccount& a, const LedgerAccount& b) { return a.number < b.number; });
  return out;
}

errors::Result<std::vector<LedgerAccount>> StorePool::firstConfirmed(int64_t count) {
  if (count <= 0) return std::vector<LedgerAccount>{};
  auto roster = readRoster(count);
  if (!roster.ok()) {
    logf("accounts pool: %s: its roster was not read, its addresses are read instead: %v", path_, roster.error());
    roster = RosterRead{};
  }
  std::vector<LedgerAccount> out = std::move(roster->accounts);
  const auto wanted = static_cast<size_t>(count);
  if (out.size() >= wanted) {
    out.resize(wanted);
    return out;
  }
  // The rest from the addresses after the roster's last account; the
  // roster's own accounts stay settled, so a gap or an open state after
  // them is where the settled beginning ends.
  const size_t listed = out.size();
  size_t settled = listed;
  int64_t next = out.empty() ? 1 : out.back().number + 1;
  bool settling = true;
  errors::Error err = pool_.Each(ctx_, name_, {}, next - 1, 0, [&](const mongo::PoolAccount& a) {
    settling = settling && a.Number == next && settledState(a.State);
    next = a.Number + 1;
    if (a.State == poolStateName(AccountState::kConfirmed)) {
      out.push_back(accountOf(a));
      settling = settling && mongo::Listable(entryOf(out.back()));
      if (settling) settled = out.size();
    }
    return out.size() < wanted;
  });
  if (err) return err;
  if (settled > listed) {
    const std::vector<LedgerAccount> beginning(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(settled));
    if (errors::Error written = writeRoster(beginning, roster->stored)) {
      logf("accounts pool: %s: its roster was not written, the next run reads its addresses again: %v", path_,
           written);
    }
  }
  return out;
}

size_t StorePool::partSize(int64_t part) const {
  int64_t size = std::max<int64_t>(shape_.first, 1);
  const int64_t largest = std::max(shape_.largest, size);
  for (int64_t k = 1; k < part && size < largest; ++k) size = std::min(size * 2, largest);
  return static_cast<size_t>(size);
}

errors::Result<StorePool::RosterRead> StorePool::readRoster(int64_t count) {
  RosterRead read;
  int64_t last = 0;
  for (int64_t part = 1; static_cast<int64_t>(read.accounts.size()) < count; ++part) {
    auto entries = roster_.ReadPart(ctx_, name_, header_.ID, part);
    if (!entries.ok()) return entries.error();
    // A part that is missing or does not follow on ends the roster; the
    // next run that reads the addresses writes it again.
    const size_t size = partSize(part);
    if (!entries->has_value() || !follows(**entries, last, size)) break;
    read.stored.push_back((*entries)->size());
    for (const mongo::RosterEntry& e : **entries) read.accounts.push_back(accountOf(e));
    if (!read.accounts.empty()) last = read.accounts.back().number;
    if ((*entries)->size() < size) break;  // the last part
  }
  return read;
}

errors::Error StorePool::writeRoster(const std::vector<LedgerAccount>& settled, const std::vector<size_t>& stored) {
  size_t begin = 0;
  for (int64_t part = 1; begin < settled.size(); ++part) {
    const size_t end = std::min(begin + partSize(part), settled.size());
    const auto index = static_cast<size_t>(part - 1);
    const size_t have = index < stored.size() ? stored[index] : 0;
    if (end - begin > have) {
      std::vector<mongo::RosterEntry> entries;
      entries.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) entries.push_back(entryOf(settled[i]));
      if (errors::Error err = roster_.WritePart(ctx_, name_, header_.ID, part, entries)) return err;
    }
    begin = end;
  }
  return {};
}

errors::Result<PoolLook> StorePool::look() {
  PoolLook look;
  const auto earliest = clock_.Earliest(Clock::now());
  // One read of every address: a store that filters documents itself reads
  // the whole collection for any read, so three reads cost three times one.
  errors::Error err = pool_.Each(ctx_, name_, {}, 0, 0, [&](const mongo::PoolAccount& a) {
    look.highest = std::max(look.highest, a.Number);
    const std::optional<AccountState> state = stateNamed(a.State);
    if (state == AccountState::kStranded || state == AccountState::kTaken) ++look.lost;
    if (!state || !isOpen(*state)) return true;
    if (a.Holder.Token == lease_.Token) {
      ++look.mineOpen;
      return true;
    }
    OpenClaim claim{accountOf(a), a.Holder, false};
    claim.dead = a.Holder.Until <= earliest || settledGone(a.Holder);
    look.others.push_back(std::move(claim));
    return true;
  });
  if (err) return err;
  return look;
}

errors::Result<std::vector<LedgerAccount>> StorePool::claim(int64_t first, const std::vector<std::string>& emails) {
  WriteGate::Pass pass = gate_.Enter();
  if (!pass) return endedIn(path_);
  std::vector<mongo::PoolAccount> claims;
  claims.reserve(emails.size());
  for (size_t i = 0; i < emails.size(); ++i) {
    mongo::PoolAccount a;
    a.Pool = name_;
    a.Number = first + static_cast<int64_t>(i);
    a.Email = emails[i];
    a.State = poolStateName(AccountState::kClaimed);
    a.Holder = lease_;
    claims.push_back(std::move(a));
  }
  auto inserted = pool_.Claim(ctx_, claims);
  if (!inserted.ok()) return inserted.error();
  claims.resize(*inserted);
  std::vector<LedgerAccount> out;
  out.reserve(claims.size());
  std::lock_guard<std::mutex> hold(mu_);
  for (mongo::PoolAccount& a : claims) {
    out.push_back(accountOf(a));
    std::string email = a.Email;
    mine_.emplace(std::move(email), std::move(a));
  }
  return out;
}

// A request the holder sent just before it died may still be on its way to
// the store, or being applied there, when the process is gone: the claim is
// taken over only once it has been seen gone for kSettle.
bool StorePool::settledGone(const mongo::Lease& holder) {
  if (!CertainlyGone(holderOf(holder), self_)) return false;
  std::lock_guard<std::mutex> hold(mu_);
  const auto seen = goneSince_.emplace(holder.Token.Hex(), Clock::now()).first->second;
  return Clock::now() - seen >= kSettle;
}

std::string StorePool::guardPrefix() const { return "pool-" + name_ + "-"; }

errors::Result<bool> StorePool::takeOver(const OpenClaim& dead) {
  WriteGate::Pass pass = gate_.Enter();
  if (!pass) return endedIn(path_);
  // Only the run whose guard goes in updates at all, on servers whose
  // filtered updates match and write in two steps as on the others.
  mongo::Lease guard = lease_;
  guard.ID = guardPrefix() + std::to_string(dead.account.number) + "-" + dead.holder.Token.Hex();
  guard.Since = clock_.At(Clock::now());
  guard.Until = clock_.Latest(Clock::now()) + wall(kGuardTime);
  auto guarded = locks_.Insert(ctx_, guard);
  if (!guarded.ok()) return guarded.error();
  if (!*guarded) {
    // A guard whose run died before its update, or that has ended, is
    // removed, and this run tries once more.
    auto other = locks_.Read(ctx_, guard.ID);
    if (!other.ok()) return other.error();
    if (other->has_value()) {
      const mongo::Lease& g = **other;
      if (g.Until > clock_.Earliest(Clock::now()) && !CertainlyGone(holderOf(g), self_)) return false;
      auto removed = locks_.Release(ctx_, guard.ID, g.Token);
      if (!removed.ok()) return removed.error();
    }
    guarded = locks_.Insert(ctx_, guard);
    if (!guarded.ok()) return guarded.error();
    if (!*guarded) return false;
  }
  auto taken = pool_.TakeOver(ctx_, name_, dead.account.number, dead.holder.Token, names(kOpenStates), lease_);
  if (!taken.ok()) return taken.error();
  if (!*taken) return false;
  mongo::PoolAccount a;
  a.Pool = name_;
  a.Number = dead.account.number;
  a.Email = dead.account.email;
  a.State = poolStateName(dead.account.state);
  a.UID = dead.account.uid;
  a.ChallengeID = dead.account.challengeID;
  a.RegisteredAt = dead.account.registeredAt;
  a.ExpiresIn = dead.account.expiresIn;
  a.Holder = lease_;
  std::lock_guard<std::mutex> hold(mu_);
  mine_[a.Email] = std::move(a);
  return true;
}

errors::Error StorePool::change(const std::string& email, AccountState to, const std::vector<AccountState>& from,
                                const std::function<void(mongo::PoolAccount&)>& apply) {
  WriteGate::Pass pass = gate_.Enter();
  if (!pass) return endedIn(path_);
  mongo::PoolAccount after;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto found = mine_.find(email);
    if (found == mine_.end()) return format::Errorf("%s is not an account this run holds in %s", email, path_);
    after = found->second;
  }
  after.State = poolStateName(to);
  apply(after);
  auto changed = pool_.Change(ctx_, after, lease_.Token, names(from));
  if (!changed.ok()) return changed.error();
  if (!*changed) {
    auto retaken = takeBack(after.Number);
    if (!retaken.ok()) return retaken.error();
    if (*retaken == TakeBack::kRetaken) changed = pool_.Change(ctx_, after, lease_.Token, names(from));
    if (!changed.ok()) return changed.error();
    // The dead holder's own confirmation landed: what this change was for.
    if (*retaken == TakeBack::kConfirmed && (to == AccountState::kConfirming || to == AccountState::kConfirmed)) {
      after.State = poolStateName(AccountState::kConfirmed);
      changed = true;
    }
  }
  if (!*changed) {
    return format::Errorf("%s in %s is no longer this run's claim, or not in the state it was: another run took it "
                          "over",
                          email, path_);
  }
  std::lock_guard<std::mutex> hold(mu_);
  mine_[email] = std::move(after);
  return {};
}

// A request that a holder sent just before it died may still be applied
// after this run took its claim over: on a server that writes a filtered
// update back whole, it puts the dead holder's lease back, and with it
// maybe the confirmation that holder made. The claim is then taken back
// from that holder, which can send nothing more, or found confirmed.
errors::Result<StorePool::TakeBack> StorePool::takeBack(int64_t number) {
  auto stored = pool_.Read(ctx_, name_, number);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return TakeBack::kNo;
  const mongo::Lease& holder = (*stored)->Holder;
  const AccountState state = stateNamed((*stored)->State).value_or(AccountState::kStranded);
  if (state == AccountState::kConfirmed) return TakeBack::kConfirmed;
  if (holder.Token == lease_.Token || !isOpen(state)) return TakeBack::kNo;
  if (holder.Until > clock_.Earliest(Clock::now()) && !CertainlyGone(holderOf(holder), self_)) return TakeBack::kNo;
  auto taken = pool_.TakeOver(ctx_, name_, number, holder.Token, names(kOpenStates), lease_);
  if (!taken.ok()) return taken.error();
  return *taken ? TakeBack::kRetaken : TakeBack::kNo;
}

errors::Error StorePool::Registered(const LedgerAccount& account) {
  return change(account.email, AccountState::kRegistered, {AccountState::kClaimed}, [&](mongo::PoolAccount& a) {
    a.UID = account.uid;
    a.ChallengeID = account.challengeID;
    a.RegisteredAt = account.registeredAt;
    a.ExpiresIn = account.expiresIn;
  });
}

errors::Error StorePool::Confirming(const std::string& email) {
  // Again from confirming: a recovery confirms what another run had started to.
  return change(email, AccountState::kConfirming, {AccountState::kRegistered, AccountState::kConfirming},
                [](mongo::PoolAccount&) {});
}

errors::Error StorePool::Confirmed(const std::string& email, bool) {
  return change(email, AccountState::kConfirmed, {AccountState::kRegistered, AccountState::kConfirming},
                [](mongo::PoolAccount&) {});
}

errors::Error StorePool::Taken(const std::string& email) {
  return change(email, AccountState::kTaken, {AccountState::kClaimed}, [](mongo::PoolAccount&) {});
}

errors::Error StorePool::Stranded(const std::string& email, const std::string& why) {
  return change(email, AccountState::kStranded, kOpenStates, [&](mongo::PoolAccount& a) { a.Why = why; });
}

std::string StorePool::tenantID() const {
  std::lock_guard<std::mutex> hold(mu_);
  return header_.TenantID;
}

errors::Error StorePool::RecordTenantID(const std::string& tenantID) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (header_.TenantID == tenantID) return {};
  }
  if (errors::Error err = pool_.SetTenantID(ctx_, name_, tenantID)) return err;
  auto header = pool_.ReadHeader(ctx_, name_);
  if (!header.ok()) return header.error();
  const std::string stored = header->has_value() ? (*header)->TenantID : "";
  if (stored != tenantID) {
    return format::Errorf("%s holds the accounts of tenant id %q, and the store gives %q for the tenant", path_,
                          stored, tenantID);
  }
  std::lock_guard<std::mutex> hold(mu_);
  header_.TenantID = stored;
  return {};
}

errors::Error StorePool::EndClaims(const context::Context& within) {
  // Nothing of this run may land once its lease has ended: a takeover may
  // follow at once.
  auto [ctx, cancel] = context::WithDeadline(within, leaseEnds_);
  WriteGate::Pass pass = gate_.Close(ctx.Deadline().value_or(leaseEnds_));
  if (!pass) {
    cancel();
    return {};  // ended by an earlier call
  }
  if (ctx.Err()) {
    // Past the run's deadline the store layer sends nothing: the claims end
    // with the lease, 5.5 s later, and a later run strands or recovers them.
    cancel();
    return {};
  }
  std::vector<mongo::PoolAccount> neverAnswered;
  std::vector<int64_t> open;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [email, a] : mine_) {
      if (a.State == poolStateName(AccountState::kClaimed)) neverAnswered.push_back(a);
      if (a.State == poolStateName(AccountState::kRegistered) || a.State == poolStateName(AccountState::kConfirming)) {
        open.push_back(a.Number);
      }
    }
  }
  errors::Error first;
  for (mongo::PoolAccount& a : neverAnswered) {
    a.State = poolStateName(AccountState::kStranded);
    a.Why = kUnknownOutcome;
    auto changed = pool_.Change(ctx, a, lease_.Token, names(kOpenStates));
    if (!changed.ok()) {
      if (!first) first = changed.error();
      continue;
    }
    // One that no longer matches is another run's now, or stranded already.
    if (!*changed) continue;
    std::lock_guard<std::mutex> hold(mu_);
    mine_[a.Email] = a;
  }
  if (!open.empty()) {
    auto ended = pool_.EndLeases(ctx, name_, open, lease_.Token, clock_.Earliest(Clock::now()));
    if (!ended.ok() && !first) first = ended.error();
  }
  auto removed = locks_.RemoveEnded(ctx, guardPrefix(), lease_.Token, clock_.Earliest(Clock::now()));
  if (!removed.ok() && !first) first = removed.error();
  cancel();
  return first;
}

errors::Error StorePool::EachUID(const std::function<void(const std::string& uid)>& each) {
  return pool_.EachUID(ctx_, name_, each);
}

}  // namespace brimwell::cmd
