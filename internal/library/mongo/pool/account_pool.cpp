#include "internal/library/mongo/pool/account_pool.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <array>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/oid.hpp"
#include "internal/library/mongo/record/codec.hpp"
#include "internal/library/mongo/record/table.hpp"

namespace brimwell::mongo {
namespace {

using record::Column;
using record::kAlways;

constexpr const char* kDecodeWhat = "mongo: decode pool account";

// The header's keys after "pool" and "n"; "tenant_id" is set on its own.
const std::array<Column<PoolHeader>, 6> kHeaderColumns = {{
    {"base", "Base", kAlways, &PoolHeader::Base},
    {"tenant", "Tenant", kAlways, &PoolHeader::Tenant},
    {"database", "Database", kAlways, &PoolHeader::Database},
    {"email", "Email", kAlways, &PoolHeader::Email},
    {"password_check", "PasswordCheck", kAlways, &PoolHeader::PasswordCheck},
    {"tenant_id", "TenantID", record::kUnlessZero, &PoolHeader::TenantID},
}};

// An address's keys before its holder's.
const std::array<Column<PoolAccount>, 9> kAccountColumns = {{
    {"pool", "Pool", kAlways, &PoolAccount::Pool},
    {"n", "Number", kAlways, &PoolAccount::Number},
    {"email", "Email", kAlways, &PoolAccount::Email},
    {"state", "State", kAlways, &PoolAccount::State},
    {"uid", "UID", kAlways, &PoolAccount::UID},
    {"challenge_id", "ChallengeID", kAlways, &PoolAccount::ChallengeID},
    {"at", "RegisteredAt", kAlways, &PoolAccount::RegisteredAt},
    {"expires_in", "ExpiresIn", kAlways, &PoolAccount::ExpiresIn},
    {"why", "Why", kAlways, &PoolAccount::Why},
}};
// The ones a change sets.
constexpr size_t kChangedFrom = 3;

Document poolFilter(const std::string& pool) {
  Document filter;
  record::AppendText(filter.get(), "pool", pool);
  return filter;
}

Document numberFilter(const std::string& pool, int64_t number) {
  Document filter = poolFilter(pool);
  record::AppendInt64(filter.get(), "n", number);
  return filter;
}

// The addresses of `pool` (numbers above 0) numbered above `first` in one
// of `states`, or in any.
Document addressFilter(const std::string& pool, const std::vector<std::string>& states, int64_t first = 0) {
  Document filter = poolFilter(pool);
  bson_t above;
  bson_append_document_begin(filter.get(), "n", 1, &above);
  record::AppendInt64(&above, "$gt", std::max<int64_t>(first, 0));
  bson_append_document_end(filter.get(), &above);
  if (!states.empty()) record::AppendTextIn(filter.get(), "state", states);
  return filter;
}

Document byNumber(int32_t direction) {
  Document sort;
  bson_append_int32(sort.get(), "n", 1, direction);
  return sort;
}

Document only(std::initializer_list<const char*> keys) {
  Document projection;
  for (const char* key : keys) bson_append_int32(projection.get(), key, -1, 1);
  return projection;
}

Document accountDocument(const PoolAccount& a) {
  Document doc = record::Encode<PoolAccount>(a, kAccountColumns);
  AppendLeaseHolder(doc.get(), a.Holder);
  return doc;
}

nlohmann::json renderedAccount(const PoolAccount& a) {
  nlohmann::json out = record::LogJSON<PoolAccount>(a, kAccountColumns);
  out["Holder"] = RenderedLease(a.Holder);
  return out;
}

errors::Error decodeAccount(const bson_t* doc, PoolAccount* out) {
  if (errors::Error err = record::Decode<PoolAccount>(doc, kDecodeWhat, kAccountColumns, out)) return err;
  ReadLeaseHolder(doc, &out->Holder);
  return {};
}

}  // namespace

errors::Error AccountPool::CreateIndexes(const context::Context& ctx) {
  const std::vector<std::vector<const char*>> indexes = {{"pool", "n"}, {"pool", "email"}, {"pool", "state", "n"}};
  for (const auto& keys : indexes) {
    Document doc;
    for (const char* key : keys) bson_append_int32(doc.get(), key, -1, 1);
    Document options;
    record::AppendBool(options.get(), "unique", keys.size() == 2);
    if (errors::Error err = coll_->CreateIndex(ctx, doc, options)) {
      return format::Errorf("mongo: create index: %w", err);
    }
  }
  return {};
}

errors::Result<bool> AccountPool::InsertHeader(const context::Context& ctx, const PoolHeader& header) {
  Document doc;
  record::AppendID(doc.get(), "_id", header.ID);
  record::AppendText(doc.get(), "pool", header.Pool);
  record::AppendInt64(doc.get(), "n", 0);
  Document rest = record::Encode<PoolHeader>(header, kHeaderColumns);
  bson_concat(doc.get(), rest.get());
  nlohmann::json rendered = record::LogJSON<PoolHeader>(header, kHeaderColumns);
  rendered["Pool"] = header.Pool;
  rendered["PasswordCheck"] = "*****";
  errors::Error err = coll_->InsertOne(ctx, doc, rendered);
  if (!err) return true;
  if (IsDuplicateKey(err)) return false;
  return err;
}

errors::Result<std::optional<PoolHeader>> AccountPool::ReadHeader(const context::Context& ctx,
                                                                  const std::string& pool) {
  std::optional<PoolHeader> header;
  errors::Error decoded;
  errors::Error err = coll_->FindEach(ctx, numberFilter(pool, 0), nullptr, nullptr, 1, [&](const DocumentView& view) {
    PoolHeader h;
    h.Pool = pool;
    decoded = record::Decode<PoolHeader>(view.get(), "mongo: decode pool header", kHeaderColumns, &h);
    bson_iter_t it;
    if (bson_iter_init_find(&it, view.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) h.ID = FromOID(*bson_iter_oid(&it));
    header = std::move(h);
    return false;
  });
  if (err) return err;
  if (decoded) return decoded;
  return header;
}

errors::Error AccountPool::SetTenantID(const context::Context& ctx, const std::string& pool,
                                       const std::string& tenantID) {
  Document filter = numberFilter(pool, 0);
  bson_t absent;
  bson_append_document_begin(filter.get(), "tenant_id", -1, &absent);
  record::AppendBool(&absent, "$exists", false);
  bson_append_document_end(filter.get(), &absent);
  Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  record::AppendText(&set, "tenant_id", tenantID);
  bson_append_document_end(update.get(), &set);
  return coll_->UpdateOne(ctx, filter, update, /*upsert=*/false).error();
}

errors::Result<size_t> AccountPool::Claim(const context::Context& ctx, const std::vector<PoolAccount>& claims) {
  if (claims.empty()) return size_t{0};
  std::vector<Document> docs;
  docs.reserve(claims.size());
  for (const PoolAccount& c : claims) docs.push_back(accountDocument(c));
  errors::Error err = claims.size() == 1 ? coll_->InsertOne(ctx, docs[0], renderedAccount(claims[0]))
                                         : coll_->InsertMany(ctx, docs);
  if (!err) return claims.size();
  if (!IsDuplicateKey(err)) return err;
  if (claims.size() == 1) return size_t{0};
  // An ordered insert stops at the first taken number: the ones before it
  // are this holder's, and only they carry its token.
  Document filter = poolFilter(claims.front().Pool);
  bson_t range;
  bson_append_document_begin(filter.get(), "n", 1, &range);
  record::AppendInt64(&range, "$gte", claims.front().Number);
  record::AppendInt64(&range, "$lte", claims.back().Number);
  bson_append_document_end(filter.get(), &range);
  const bson_oid_t token = ToOID(claims.front().Holder.Token);
  bson_append_oid(filter.get(), "token", 5, &token);
  size_t mine = 0;
  const Document projection = only({"n"});
  if (errors::Error read = coll_->FindEach(ctx, filter, nullptr, &projection, 0, [&](const DocumentView&) {
        ++mine;
        return true;
      })) {
    return read;
  }
  return mine;
}

errors::Result<bool> AccountPool::Change(const context::Context& ctx, const PoolAccount& after,
                                         const objectid::ObjectID& token, const std::vector<std::string>& from) {
  Document filter = numberFilter(after.Pool, after.Number);
  const bson_oid_t oid = ToOID(token);
  bson_append_oid(filter.get(), "token", 5, &oid);
  record::AppendTextIn(filter.get(), "state", from);
  Document changed = record::Encode<PoolAccount>(
      after, std::span<const Column<PoolAccount>>(kAccountColumns).subspan(kChangedFrom));
  Document update;
  bson_append_document(update.get(), "$set", 4, changed.get());
  auto matched = coll_->UpdateOne(ctx, filter, update, /*upsert=*/false);
  if (!matched.ok()) return matched.error();
  return *matched == 1;
}

errors::Result<bool> AccountPool::TakeOver(const context::Context& ctx, const std::string& pool, int64_t number,
                                           const objectid::ObjectID& oldToken, const std::vector<std::string>& from,
                                           const Lease& next) {
  Document filter = numberFilter(pool, number);
  const bson_oid_t oid = ToOID(oldToken);
  bson_append_oid(filter.get(), "token", 5, &oid);
  record::AppendTextIn(filter.get(), "state", from);
  Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  AppendLeaseHolder(&set, next);
  bson_append_document_end(update.get(), &set);
  auto matched = coll_->UpdateOne(ctx, filter, update, /*upsert=*/false);
  if (!matched.ok()) return matched.error();
  return *matched == 1;
}

errors::Result<int64_t> AccountPool::EndLeases(const context::Context& ctx, const std::string& pool,
                                               const std::vector<int64_t>& numbers, const objectid::ObjectID& token,
                                               std::chrono::system_clock::time_point until) {
  std::vector<UpdateStatement> statements;
  statements.reserve(numbers.size());
  const bson_oid_t oid = ToOID(token);
  for (int64_t n : numbers) {
    UpdateStatement s;
    s.Filter = numberFilter(pool, n);
    bson_append_oid(s.Filter.get(), "token", 5, &oid);
    bson_t set;
    bson_append_document_begin(s.Update.get(), "$set", 4, &set);
    bson_append_date_time(&set, "until", 5, clock::UnixMillis(until));
    bson_append_document_end(s.Update.get(), &set);
    statements.push_back(std::move(s));
  }
  auto done = coll_->BulkUpdate(ctx, statements);
  if (!done.ok()) return done.error();
  return done->Matched;
}

errors::Error AccountPool::Each(const context::Context& ctx, const std::string& pool,
                                const std::vector<std::string>& states, int64_t above, int64_t limit,
                                const std::function<bool(const PoolAccount&)>& each) {
  const Document sort = byNumber(1);
  errors::Error decoded;
  errors::Error err = coll_->FindEach(ctx, addressFilter(pool, states, above), &sort, nullptr, limit, [&](const DocumentView& view) {
    PoolAccount a;
    if ((decoded = decodeAccount(view.get(), &a))) return false;
    return each(a);
  });
  return err ? err : decoded;
}

errors::Result<std::optional<PoolAccount>> AccountPool::Read(const context::Context& ctx, const std::string& pool,
                                                             int64_t number) {
  std::optional<PoolAccount> found;
  errors::Error decoded;
  errors::Error err = coll_->FindEach(ctx, numberFilter(pool, number), nullptr, nullptr, 1, [&](const DocumentView& view) {
    PoolAccount a;
    decoded = decodeAccount(view.get(), &a);
    found = std::move(a);
    return false;
  });
  if (err) return err;
  if (decoded) return decoded;
  return found;
}

errors::Error AccountPool::EachUID(const context::Context& ctx, const std::string& pool,
                                   const std::function<void(const std::string& uid)>& each) {
  const Document sort = byNumber(1);
  const Document projection = only({"uid"});
  return coll_->FindEach(ctx, addressFilter(pool, {}), &sort, &projection, 0, [&](const DocumentView& view) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, view.get(), "uid") && BSON_ITER_HOLDS_UTF8(&it)) {
      std::string uid = bson_iter_utf8(&it, nullptr);
      if (!uid.empty()) each(uid);
    }
    return true;
  });
}

}  // namespace brimwell::mongo
