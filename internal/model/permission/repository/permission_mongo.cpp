/*
 * Stores and finds permissions by building BSON filters and updates and sending them through the
 * shared handle. Hex ids are parsed before any request, so a malformed id ends as not found or is
 * dropped from a list. Both upserts build their statement with upsertByName and identify a
 * permission by its name alone. That names stay unique rests on the index made by
 * Index20260521001UP, which has to be run separately from opening the repository.
 */
#include "internal/model/permission/repository/permission_mongo.hpp"

#include <utility>

#include "internal/library/mongo/record/codec.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::Permission;
using namespace mongo::record;

namespace {

// The upsert of `perm` by its name: "$set" of parent, name, methods, path,
// status, type and update time, all written even when empty; "$setOnInsert"
// of the creation time `now`, after the record's id when `idOnInsert` and
// the id is not zero.
mongo::UpdateStatement upsertByName(const Permission& perm, int64_t now, bool idOnInsert) {
  mongo::UpdateStatement upsert;
  upsert.Upsert = true;
  AppendText(upsert.Filter.get(), "name", perm.Name);
  // The child document borrows the parent's buffer: until the matching end call, append only to
  // the child. The number after the key is its length in bytes, 4 for "$set" and 12 for
  // "$setOnInsert", and must change with the text.
  bson_t set;
  bson_append_document_begin(upsert.Update.get(), "$set", 4, &set);
  AppendText(&set, "parent", perm.Parent);
  AppendText(&set, "name", perm.Name);
  AppendText(&set, "http_methods", perm.HTTPMethods);
  AppendText(&set, "http_path", perm.HTTPPath);
  AppendText(&set, "status", perm.Status.String());
  AppendText(&set, "type", perm.Type.String());
  AppendInt64(&set, "update_at", perm.UpdateAt);
  bson_append_document_end(upsert.Update.get(), &set);
  bson_t setOnInsert;
  bson_append_document_begin(upsert.Update.get(), "$setOnInsert", 12, &setOnInsert);
  // MongoDB doesn't let an update change "_id", so the id may be given only on insert. In "$set"
  // it would fail for a stored permission whose id differs from the record's. "create_at" is here
  // for a similar reason: an existing document keeps its first creation time.
  if (idOnInsert) AppendIDUnlessZero(&setOnInsert, "_id", perm.ID);
  AppendInt64(&setOnInsert, "create_at", now);
  bson_append_document_end(upsert.Update.get(), &setOnInsert);
  return upsert;
}

}  // namespace

// Callers get the interface, so running the index migration takes a cast to permissionRepository,
// as the index test does.
std::shared_ptr<domain::repository::PermissionRepository> NewPermissionRepository(PermissionRepositoryParam param) {
  return std::make_shared<permissionRepository>(mongo::MustOpenDocumentDB(param.Conf, Permission::kCollection));
}

errors::Error permissionRepository::Insert(const context::Context& ctx, Permission& perm) {
  // Completion comes first because insertOne sends the record as it stands.
  CompleteForInsert(perm, NowMillis());
  return insertOne(db->GetClient(), ctx, perm, domain::ErrPermissionDup);
}

errors::Error permissionRepository::UpsertByName(const context::Context& ctx, Permission& perm) {
  const int64_t now = NowMillis();
  // Zero means unset; a caller's own update time is kept. The change is made in the caller's
  // record and remains there even if the write fails.
  if (perm.UpdateAt == 0) perm.UpdateAt = now;
  // The record's id is not sent, so a newly created document gets one from the server and perm.ID
  // must not be taken for the stored id. The result carries only the error, so the caller can't
  // tell a creation from an update.
  mongo::UpdateStatement upsert = upsertByName(perm, now, /*idOnInsert=*/false);
  return db->GetClient().UpdateOne(ctx, upsert.Filter, upsert.Update, /*upsert=*/true).error();
}

errors::Result<std::vector<bool>> permissionRepository::UpsertManyByName(const context::Context& ctx,
                                                                         std::vector<Permission>& perms) {
  // The flags line up with `perms` by position, so an empty input gives an empty result, here
  // without a request.
  if (perms.empty()) return std::vector<bool>{};
  // One time value serves the whole batch, so records created together share the same creation
  // time.
  const int64_t now = NowMillis();
  std::vector<mongo::UpdateStatement> upserts;
  upserts.reserve(perms.size());
  for (Permission& perm : perms) {
    if (perm.UpdateAt == 0) perm.UpdateAt = now;
    upserts.push_back(upsertByName(perm, now, /*idOnInsert=*/true));
  }
  auto written = db->GetClient().BulkUpdate(ctx, upserts);
  // On failure no flags are returned at all, although a bulk write is not a transaction and some
  // permissions may already be stored.
  if (!written.ok()) return written.error();
  // A created document is matched to its record by the id the record gave
  // it: the test server numbers every created document 0 in its reply. Only
  // a record without an id is matched by that number.
  std::vector<bool> created(perms.size(), false);
  // Take records with ids a and b where only b is created, and the reply says index 0 with id b.
  // The inner loop sets flag 1, and flag 0 stays false. For a record without an id at index 2, the
  // server's new id matches no record, so the reply's index sets flag 2.
  for (const auto& upserted : written->Upserted) {
    bool matched = false;
    for (size_t i = 0; i < perms.size() && upserted.ID; ++i) {
      if (!perms[i].ID.IsZero() && perms[i].ID == *upserted.ID) created[i] = matched = true;
    }
    // The zero-id test matters: without it, an unmatched reply with index 0 would mark the first
    // record as created even when it has an id of its own. The range check guards the vector
    // access.
    if (!matched && upserted.Index < perms.size() && perms[upserted.Index].ID.IsZero()) created[upserted.Index] = true;
  }
  return created;
}

errors::Error permissionRepository::SetParent(const context::Context& ctx, const std::string& id,
                                              const std::string& parent) {
  const auto oid = objectid::ObjectID::FromHex(id);
  // A text that isn't an object id can't name a stored permission, so the answer is the same as
  // for an unknown id.
  if (!oid) return domain::ErrPermissionNotFound;
  mongo::Document filter;
  AppendID(filter.get(), "_id", *oid);
  mongo::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  AppendText(&set, "parent", parent);
  AppendInt64(&set, "update_at", NowMillis());
  bson_append_document_end(update.get(), &set);
  errors::Result<int64_t> matched = db->GetClient().UpdateOne(ctx, filter, update, /*upsert=*/false);
  if (!matched.ok()) return matched.error();
  return *matched == 0 ? domain::ErrPermissionNotFound : errors::Error{};
}

errors::Result<int64_t> permissionRepository::DeleteByIDs(const context::Context& ctx,
                                                          const std::vector<std::string>& ids) {
  // The full qualification is needed: inside this class the bare name would find this method, not
  // the shared function.
  return mongo::record::DeleteByIDs(db->GetClient(), ctx, ids);
}

errors::Error permissionRepository::UpdateStatus(const context::Context& ctx, const std::string& id,
                                                 const domain::enums::Status& status) {
  const auto oid = objectid::ObjectID::FromHex(id);
  if (!oid) return domain::ErrPermissionNotFound;
  const int64_t now = NowMillis();

  mongo::Document filter;
  AppendID(filter.get(), "_id", *oid);
  mongo::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  AppendText(&set, "status", status.String());
  AppendInt64(&set, "update_at", now);
  bson_append_document_end(update.get(), &set);

  // With upsert off, an unknown id changes nothing. With it on, the store would create a
  // permission holding only an id, a status and an update time.
  errors::Result<int64_t> matched = db->GetClient().UpdateOne(ctx, filter, update, /*upsert=*/false);
  if (!matched.ok()) return matched.error();
  if (*matched == 0) return domain::ErrPermissionNotFound;
  return {};
}

errors::Result<Permission> permissionRepository::GetByID(const context::Context& ctx, const std::string& id) {
  const auto oid = objectid::ObjectID::FromHex(id);
  if (!oid) return domain::ErrPermissionNotFound;
  mongo::Document filter;
  AppendID(filter.get(), "_id", *oid);
  return findOne<Permission>(db->GetClient(), ctx, filter, domain::ErrPermissionNotFound);
}

errors::Result<Permission> permissionRepository::GetByName(const context::Context& ctx, const std::string& name) {
  mongo::Document filter;
  AppendText(filter.get(), "name", name);
  return findOne<Permission>(db->GetClient(), ctx, filter, domain::ErrPermissionNotFound);
}

errors::Result<std::vector<Permission>> permissionRepository::GetAll(
    const context::Context& ctx, const std::optional<domain::enums::Status>& status) {
  mongo::Document filter;
  // No status means no condition, so permissions of every status are returned. An empty status
  // that is present is different: it asks for documents whose status is "".
  if (status) AppendText(filter.get(), "status", status->String());
  mongo::Document sort;
  // The 1 sorts ascending, giving the list a stable order because names are unique under the
  // index.
  bson_append_int32(sort.get(), "name", 4, 1);
  return findMany<Permission>(db->GetClient(), ctx, filter, &sort);
}

errors::Result<std::vector<Permission>> permissionRepository::GetByIDs(const context::Context& ctx,
                                                                       const std::vector<std::string>& ids) {
  // Ids that don't parse are dropped, and if none are left no request is made. No sort is given,
  // so match results to `ids` by id and not by position; an unknown id simply has no entry.
  const std::vector<objectid::ObjectID> parsed = ParseIDs(ids);
  if (parsed.empty()) return std::vector<Permission>{};
  mongo::Document filter;
  AppendIDIn(filter.get(), "_id", parsed);
  return findMany<Permission>(db->GetClient(), ctx, filter);
}

errors::Result<std::vector<Permission>> permissionRepository::GetByNames(const context::Context& ctx,
                                                                         const std::vector<std::string>& names) {
  // As with GetByIDs, the result follows no set order and may be shorter than `names`.
  if (names.empty()) return std::vector<Permission>{};
  mongo::Document filter;
  AppendTextIn(filter.get(), "name", names);
  return findMany<Permission>(db->GetClient(), ctx, filter);
}

errors::Error permissionRepository::Index20260521001UP(const context::Context& ctx) {
  // Only the name is unique. That also stops two simultaneous upserts of the same new name from
  // both creating a document.
  const std::pair<const char*, bool> indexes[] = {{"name", true}, {"parent", false}, {"status", false},
                                                  {"type", false}};
  for (const auto& [key, unique] : indexes) {
    // Indexes made before a failure stay in place. The migration can be run again, since those
    // already present are accepted.
    if (errors::Error err = db->PopulateIndex(ctx, key, 1, unique)) return err;
  }
  return {};
}

}  // namespace brimwell::permission::repository
