/*
 * Keeps one record for each role a user holds in a tenant and looks these records up by user or by
 * role. Inserts complete the record with fillForInsert, go through the shared request helpers and
 * report a duplicate as ErrUserRoleDuplicate, which BulkInsert turns into success;
 * ReplaceForSource deletes one source's records and then writes the new set through BulkInsert.
 * Reads and deletes are bounded by the tenant, except DeleteByIDs. A second record for the same
 * tenant, user and role is refused through the unique index of Index20260521001UP, so that index
 * has to exist first.
 */
#include "internal/model/permission/repository/user_role_mongo.hpp"

#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/record/codec.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::UserRole;
using namespace mongo::record;

namespace {

// An assignment without a source is a manual one.
void fillForInsert(UserRole& ur, int64_t now) {
  CompleteForInsert(ur, now);
  if (ur.Source.empty()) ur.Source = domain::enums::RoleSourceManual;
}

}  // namespace

std::shared_ptr<domain::repository::UserRoleRepository> NewUserRoleRepository(UserRoleRepositoryParam param) {
  return std::make_shared<userRoleRepository>(mongo::MustOpenDocumentDB(param.Conf, UserRole::kCollection));
}

// The record is completed in place before the request, so the caller sees the filled fields even
// when the insert fails.
errors::Error userRoleRepository::Insert(const context::Context& ctx, UserRole& ur) {
  fillForInsert(ur, NowMillis());
  return insertOne(db->GetClient(), ctx, ur, domain::ErrUserRoleDuplicate);
}

errors::Error userRoleRepository::BulkInsert(const context::Context& ctx, std::vector<UserRole>& urs) {
  // Inside the class this name finds the member below, not the InsertMany of mongo::record, so the
  // store's duplicate error is already translated when it is tested here.
  errors::Error err = InsertMany(ctx, urs);
  if (errors::Is(err, domain::ErrUserRoleDuplicate)) return {};  // an assignment already held counts as written
  return err;
}

errors::Error userRoleRepository::InsertMany(const context::Context& ctx, std::vector<UserRole>& urs) {
  errors::Error err = insertMany(db->GetClient(), ctx, urs, fillForInsert);
  // Unlike insertOne, the shared insertMany takes no duplicate error to return, so the translation
  // happens here; other errors pass unchanged.
  if (err && mongo::IsDuplicateKey(err)) return domain::ErrUserRoleDuplicate;
  return err;
}

errors::Error userRoleRepository::Delete(const context::Context& ctx, const std::string& tenantID,
                                         const std::string& uid, const std::string& roleID) {
  mongo::Document filter = tenantFilter(tenantID, "uid", uid);
  AppendText(filter.get(), "role_id", roleID);
  errors::Result<int64_t> deleted = db->GetClient().DeleteOne(ctx, filter);
  if (!deleted.ok()) return deleted.error();
  // Zero deleted records means that the user does not hold this role in this tenant. DeleteByRole
  // reports zero as a plain count instead.
  if (*deleted == 0) return domain::ErrUserRoleNotFound;
  return {};
}

errors::Result<int64_t> userRoleRepository::DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                                                         const std::string& roleID) {
  return db->GetClient().DeleteMany(ctx, tenantFilter(tenantID, "role_id", roleID));
}

// Makes roleIDs the user's set for one source: with r1 and r2 stored and {r2, r3} passed, both
// records go and r2 and r3 are written anew. Records of other sources are left alone. The delete
// has to come first, or the kept r2 would collide with its own old record in the unique index.
errors::Error userRoleRepository::ReplaceForSource(const context::Context& ctx, const std::string& tenantID,
                                                   const std::string& uid, const domain::enums::RoleSource& source,
                                                   const std::vector<std::string>& roleIDs) {
  mongo::Document filter = tenantFilter(tenantID, "uid", uid);
  AppendText(filter.get(), "source", source.String());
  if (errors::Error err = db->GetClient().DeleteMany(ctx, filter).error()) return err;
  // Checked after the delete, so an empty list clears the source's assignments.
  if (roleIDs.empty()) return {};
  const int64_t now = NowMillis();
  std::vector<UserRole> assignments;
  assignments.reserve(roleIDs.size());
  for (const std::string& roleID : roleIDs) {
    // Positional initialisation: the order must follow the fields of UserRole, and swapping two
    // text fields there would still compile.
    assignments.push_back({objectid::ObjectID::New(), tenantID, uid, roleID, source, now, now});
  }
  // BulkInsert rather than InsertMany, because the unique index leaves out the source: a role the
  // user already holds from another source is a duplicate here, not a failure.
  return BulkInsert(ctx, assignments);
}

errors::Result<std::vector<UserRole>> userRoleRepository::ListByUser(const context::Context& ctx,
                                                                     const std::string& tenantID,
                                                                     const std::string& uid) {
  return findMany<UserRole>(db->GetClient(), ctx, tenantFilter(tenantID, "uid", uid));
}

errors::Result<std::vector<UserRole>> userRoleRepository::ListByRoles(const context::Context& ctx,
                                                                      const std::string& tenantID,
                                                                      const std::vector<std::string>& roleIDs) {
  return findInTenant<UserRole>(db->GetClient(), ctx, tenantID, "role_id", roleIDs);
}

errors::Result<int64_t> userRoleRepository::DeleteForUsers(const context::Context& ctx, const std::string& tenantID,
                                                           const std::vector<std::string>& roleIDs,
                                                           const std::vector<std::string>& uids) {
  // An empty list on either side selects no pair, so no request is sent.
  if (roleIDs.empty() || uids.empty()) return int64_t{0};
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  AppendTextIn(filter.get(), "role_id", roleIDs);
  AppendTextIn(filter.get(), "uid", uids);
  return db->GetClient().DeleteMany(ctx, filter);
}

errors::Result<int64_t> userRoleRepository::DeleteByIDs(const context::Context& ctx,
                                                        const std::vector<std::string>& ids) {
  // Qualified because the member of the same name would otherwise hide the shared helper.
  return mongo::record::DeleteByIDs(db->GetClient(), ctx, ids);
}

errors::Result<std::vector<UserRole>> userRoleRepository::ListByRole(const context::Context& ctx,
                                                                     const std::string& tenantID,
                                                                     const std::string& roleID) {
  return findMany<UserRole>(db->GetClient(), ctx, tenantFilter(tenantID, "role_id", roleID));
}

errors::Error userRoleRepository::Index20260521001UP(const context::Context& ctx) {
  // The only unique one of the three. Building it fails while the collection holds two records
  // with the same triple, and the other two are then not created.
  if (errors::Error err = db->PopulateMultiIndex(ctx, {"tenant_id", "uid", "role_id"}, {1, 1, 1}, true)) return err;
  if (errors::Error err = db->PopulateMultiIndex(ctx, {"tenant_id", "role_id"}, {1, 1}, false)) return err;
  return db->PopulateMultiIndex(ctx, {"tenant_id", "uid", "source"}, {1, 1, 1}, false);
}

}  // namespace brimwell::permission::repository
