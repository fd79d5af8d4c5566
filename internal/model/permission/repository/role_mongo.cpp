/*
 * Keeps the roles of tenants in a MongoDB collection. Reads, updates and deletes put the tenant
 * into the filter, so a role of another tenant looks like one that does not exist. Hex ids are
 * parsed before a request is built: a malformed one ends as not found, or is dropped from a list.
 * Most methods hand their filter to the shared helpers in query.hpp, while Update and Delete call
 * the client themselves and translate its outcome. That a key is unique within a tenant rests on
 * the index built by Index20260521001UP, not on a check here.
 */
#include "internal/model/permission/repository/role_mongo.hpp"

#include "internal/library/mongo/record/codec.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::Role;
using namespace mongo::record;

namespace {

// {"_id": id, "tenant_id": tenantID}
mongo::Document idInTenant(const objectid::ObjectID& id, const std::string& tenantID) {
  // The tenant is part of the match itself, so no separate ownership check can fall out of step
  // with the update or delete that uses this filter.
  mongo::Document filter;
  AppendID(filter.get(), "_id", id);
  AppendText(filter.get(), "tenant_id", tenantID);
  return filter;
}

}  // namespace

std::shared_ptr<domain::repository::RoleRepository> NewRoleRepository(RoleRepositoryParam param) {
  return std::make_shared<roleRepository>(mongo::MustOpenDocumentDB(param.Conf, Role::kCollection));
}

errors::Error roleRepository::Insert(const context::Context& ctx, Role& role) {
  // Completes the caller's role before it is encoded, so the ID and times are set in it even when
  // the insert is then refused.
  CompleteForInsert(role, NowMillis());
  return insertOne(db->GetClient(), ctx, role, domain::ErrRoleDuplicate);
}

errors::Error roleRepository::InsertMany(const context::Context& ctx, std::vector<Role>& roles) {
  // insertMany takes no duplicate error, unlike insertOne, so the translation follows here. Roles
  // ahead of the refused one remain stored.
  errors::Error err = insertMany(db->GetClient(), ctx, roles, CompleteForInsert<Role>);
  if (err && mongo::IsDuplicateKey(err)) return domain::ErrRoleDuplicate;
  return err;
}

errors::Result<std::vector<Role>> roleRepository::ListByKeys(const context::Context& ctx, const std::string& tenantID,
                                                             const std::vector<std::string>& keys) {
  // No sort is passed, so the result need not follow the order of the keys.
  return findInTenant<Role>(db->GetClient(), ctx, tenantID, "key", keys);
}

errors::Result<Role> roleRepository::GetByID(const context::Context& ctx, const std::string& tenantID,
                                             const std::string& id) {
  const auto oid = objectid::ObjectID::FromHex(id);
  if (!oid) return domain::ErrRoleNotFound;
  return findOne<Role>(db->GetClient(), ctx, idInTenant(*oid, tenantID), domain::ErrRoleNotFound);
}

errors::Result<Role> roleRepository::GetByKey(const context::Context& ctx, const std::string& tenantID,
                                              const std::string& key) {
  return findOne<Role>(db->GetClient(), ctx, tenantFilter(tenantID, "key", key), domain::ErrRoleNotFound);
}

errors::Result<std::vector<Role>> roleRepository::ListByTenant(const context::Context& ctx,
                                                               const std::string& tenantID) {
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  mongo::Document sort;  // system roles first, then by key
  // The order of the appends is the order of precedence. BSON sorts false before true, so -1
  // brings system roles to the front. The 9 and 3 are the lengths of the key names and must change
  // with them.
  bson_append_int32(sort.get(), "is_system", 9, -1);
  bson_append_int32(sort.get(), "key", 3, 1);
  return findMany<Role>(db->GetClient(), ctx, filter, &sort);
}

errors::Result<std::vector<Role>> roleRepository::ListByTenantAndIDs(const context::Context& ctx,
                                                                     const std::string& tenantID,
                                                                     const std::vector<std::string>& ids) {
  const std::vector<objectid::ObjectID> parsed = ParseIDs(ids);
  // Tests the parsed list, not the given one: {"abc"} also ends here, without a request.
  if (parsed.empty()) return std::vector<Role>{};
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  AppendIDIn(filter.get(), "_id", parsed);
  return findMany<Role>(db->GetClient(), ctx, filter);
}

errors::Result<Role> roleRepository::Update(const context::Context& ctx, const std::string& tenantID,
                                            const std::string& id,
                                            const std::optional<domain::repository::RoleUpdate>& update) {
  // No update is a plain read and leaves "update_at" alone. An update with neither field set goes
  // on and still moves it.
  if (!update) return GetByID(ctx, tenantID, id);
  const auto oid = objectid::ObjectID::FromHex(id);
  if (!oid) return domain::ErrRoleNotFound;
  const int64_t now = NowMillis();

  mongo::Document change;
  bson_t set;
  // Opens "$set" inside change; it must be closed before change is sent.
  bson_append_document_begin(change.get(), "$set", 4, &set);
  AppendInt64(&set, "update_at", now);
  if (update->DisplayName) AppendText(&set, "display_name", *update->DisplayName);
  if (update->Status) AppendText(&set, "status", *update->Status);
  bson_append_document_end(change.get(), &set);

  mongo::Document after;
  // Change and read are one request, so the role returned is the one this write left, with no
  // other write in between.
  if (errors::Error err = db->GetClient().FindOneAndUpdate(ctx, idInTenant(*oid, tenantID), change, &after)) {
    if (errors::Is(err, mongo::ErrNotFound)) return domain::ErrRoleNotFound;
    return err;
  }
  Role role;
  // The change is already stored at this point, so a decoding error does not mean that the role is
  // unchanged.
  if (errors::Error err = FromDocument(after.get(), &role)) return err;
  return role;
}

errors::Error roleRepository::Delete(const context::Context& ctx, const std::string& tenantID,
                                     const std::string& id) {
  const auto oid = objectid::ObjectID::FromHex(id);
  if (!oid) return domain::ErrRoleNotFound;
  errors::Result<int64_t> deleted = db->GetClient().DeleteOne(ctx, idInTenant(*oid, tenantID));
  if (!deleted.ok()) return deleted.error();
  // Matching nothing is no error for the store, only a count of 0. A second delete of the same
  // role therefore ends here.
  if (*deleted == 0) return domain::ErrRoleNotFound;
  return {};
}

errors::Error roleRepository::Index20260521001UP(const context::Context& ctx) {
  // Uniqueness covers the pair: "viewer" may exist once in "t1" and once in "t2". The build fails
  // if a pair is already stored twice.
  if (errors::Error err = db->PopulateMultiIndex(ctx, {"tenant_id", "key"}, {1, 1}, true)) return err;
  return db->PopulateMultiIndex(ctx, {"tenant_id", "is_system"}, {1, 1}, false);
}

}  // namespace brimwell::permission::repository
