/*
 * Turns leases into BSON and back, and makes each change to a lease a single store request whose
 * outcome tells who holds it. Insert relies on the unique "_id", while TakeOver and Release filter
 * on name and token together, so a caller with an outdated token matches nothing. Losing such a
 * contest is a false result; errors are kept for requests that failed. No lease state is held here
 * between calls.
 */
#include "internal/library/mongo/lease.hpp"

#include <bson/bson.h>

#include <cctype>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/oid.hpp"

namespace brimwell::mongo {

const errors::Error ErrForeignLease = errors::New("mongo: the lease has no token or until, so no lease store wrote it");

namespace {

using WallClock = std::chrono::system_clock;

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void appendToken(bson_t* doc, const objectid::ObjectID& token) {
  const bson_oid_t oid = ToOID(token);
  bson_append_oid(doc, "token", -1, &oid);
}

}  // namespace

// Leaves out "_id", so the same fields serve a new document, where Insert has already put the
// name, and the "$set" of a takeover, which must not touch the name. ReadLeaseHolder reads these
// same keys, so the two have to change together.
void AppendLeaseHolder(bson_t* doc, const Lease& l) {
  appendText(doc, "host", l.Host);
  bson_append_int64(doc, "pid", -1, l.PID);
  appendText(doc, "boot_id", l.BootID);
  appendText(doc, "pid_ns", l.PIDNamespace);
  bson_append_int64(doc, "started", -1, l.Started);
  bson_append_date_time(doc, "since", -1, clock::UnixMillis(l.Since));
  bson_append_date_time(doc, "until", -1, clock::UnixMillis(l.Until));
  appendToken(doc, l.Token);
}

namespace {

// Also the start of the document that Insert stores, since both need just the name under "_id".
Document nameFilter(const std::string& id) {
  Document filter;
  appendText(filter.get(), "_id", id);
  return filter;
}

Document tokenFilter(const std::string& id, const objectid::ObjectID& token) {
  Document filter = nameFilter(id);
  appendToken(filter.get(), token);
  return filter;
}

}  // namespace

nlohmann::json RenderedLease(const Lease& l) {
  return {{"ID", l.ID},
          {"Host", l.Host},
          {"PID", l.PID},
          {"BootID", l.BootID},
          {"PIDNamespace", l.PIDNamespace},
          {"Started", l.Started},
          {"Since", logger::Timestamp(l.Since, 0)},
          {"Until", logger::Timestamp(l.Until, 0)},
          {"Token", l.Token.Hex()}};
}

namespace {

// `text` as a regular expression that matches it literally.
std::string literalPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Letters and digits stay bare because a backslash would give some of them a special meaning,
    // such as \d; "job.1-" becomes "job\.1\-". The cast is needed because isalnum is undefined for
    // negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string textAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return "";
}

// Accepts a 32-bit or 64-bit integer or a double; a missing key or another type reads as 0.
int64_t numberAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

std::optional<WallClock::time_point> dateAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return WallClock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
}

}  // namespace

// Both required fields are checked before the first write, so *out is unchanged when this returns
// false. The other fields are optional: absent ones become empty text, 0 or the epoch.
bool ReadLeaseHolder(const bson_t* doc, Lease* out) {
  bson_iter_t it;
  std::optional<WallClock::time_point> until = dateAt(doc, "until");
  if (!until || !bson_iter_init_find(&it, doc, "token") || !BSON_ITER_HOLDS_OID(&it)) return false;
  out->Token = FromOID(*bson_iter_oid(&it));
  out->Until = *until;
  out->Since = dateAt(doc, "since").value_or(WallClock::time_point{});
  out->Host = textAt(doc, "host");
  out->PID = numberAt(doc, "pid");
  out->BootID = textAt(doc, "boot_id");
  out->PIDNamespace = textAt(doc, "pid_ns");
  out->Started = numberAt(doc, "started");
  return true;
}

errors::Result<bool> LeaseStore::Insert(const context::Context& ctx, const Lease& lease) {
  Document doc = nameFilter(lease.ID);
  AppendLeaseHolder(doc.get(), lease);
  errors::Error err = coll_->InsertOne(ctx, doc, RenderedLease(lease));
  if (!err) return true;
  // A taken name is an expected answer, so it becomes false, and other failures go back as errors.
  if (IsDuplicateKey(err)) return false;
  return err;
}

errors::Result<std::optional<Lease>> LeaseStore::Read(const context::Context& ctx, const std::string& id) {
  // A find rather than a find-one: a lease that is not there is the usual
  // answer, not a failure to log.
  std::vector<Document> docs;
  if (errors::Error err = coll_->Find(ctx, nameFilter(id), nullptr, &docs)) return err;
  if (docs.empty()) return std::optional<Lease>{};
  Lease lease;
  lease.ID = id;
  if (!ReadLeaseHolder(docs.front().get(), &lease)) {
    return format::Errorf("%q in %s: %w", id, coll_->Collection(), ErrForeignLease);
  }
  return std::optional<Lease>(std::move(lease));
}

// The update replaces the token along with the rest, so once it is applied a later attempt with
// the same old token matches nothing, provided next.Token is a new one.
errors::Result<bool> LeaseStore::TakeOver(const context::Context& ctx, const objectid::ObjectID& oldToken,
                                          const Lease& next) {
  Document update;
  // The child document is written into its parent's buffer, so the parent must not be appended to
  // until the matching end call.
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  AppendLeaseHolder(&set, next);
  bson_append_document_end(update.get(), &set);
  // Without upsert, a lease that has gone or changed hands gives a count of 0 and is not created
  // anew.
  auto matched = coll_->UpdateOne(ctx, tokenFilter(next.ID, oldToken), update, /*upsert=*/false);
  if (!matched.ok()) return matched.error();
  return *matched == 1;
}

errors::Result<bool> LeaseStore::Release(const context::Context& ctx, const std::string& id,
                                         const objectid::ObjectID& token) {
  auto deleted = coll_->DeleteOne(ctx, tokenFilter(id, token));
  if (!deleted.ok()) return deleted.error();
  return *deleted == 1;
}

// For prefix "job-" the filter is {"_id": {"$regex": "^job\-"}, "$or": [{"token": token},
// {"until": {"$lt": now}}]}. A lease ending exactly at `now` stays unless it carries `token`, and
// an empty prefix matches every text name. `now` has to be in the store's time, like the stored
// dates.
errors::Result<int64_t> LeaseStore::RemoveEnded(const context::Context& ctx, const std::string& prefix,
                                                const objectid::ObjectID& token, WallClock::time_point now) {
  Document filter;
  bson_t name;
  bson_append_document_begin(filter.get(), "_id", 3, &name);
  const std::string pattern = "^" + literalPattern(prefix);
  bson_append_regex(&name, "$regex", 6, pattern.c_str(), "");
  bson_append_document_end(filter.get(), &name);
  bson_t anyOf;
  bson_t mine;
  bson_t ended;
  bson_t before;
  bson_append_array_begin(filter.get(), "$or", 3, &anyOf);
  // A BSON array is a document keyed by position, hence the keys "0" and "1". Each element is
  // closed before the next is opened, innermost first.
  bson_append_document_begin(&anyOf, "0", 1, &mine);
  appendToken(&mine, token);
  bson_append_document_end(&anyOf, &mine);
  bson_append_document_begin(&anyOf, "1", 1, &ended);
  bson_append_document_begin(&ended, "until", 5, &before);
  bson_append_date_time(&before, "$lt", 3, clock::UnixMillis(now));
  bson_append_document_end(&ended, &before);
  bson_append_document_end(&anyOf, &ended);
  bson_append_array_end(filter.get(), &anyOf);
  return coll_->DeleteMany(ctx, filter);
}

}  // namespace brimwell::mongo
