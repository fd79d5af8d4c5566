#include "internal/model/permission/repository/role_permission_mongo.hpp"

#include "internal/library/mongo/duplicate.hpp"
#include "internal/model/member/repository/record_codec.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::RolePermission;
using namespace model::codec;

namespace {

// A link that is already stored counts as written.
errors::Error duplicateIsSuccess(errors::Error err) {
  if (err && mongo::IsDuplicateKey(err)) return {};
  return err;
}

}  // namespace

std::shared_ptr<domain::repository::RolePermissionRepository> NewRolePermissionRepository(
    RolePermissionRepositoryParam param) {
  return std::make_shared<rolePermissionRepository>(
      mongo::MustOpenDocumentDB(param.Conf, RolePermission::kCollection));
}

errors::Error rolePermissionRepository::Insert(const context::Context& ctx, RolePermission& rp) {
  CompleteForInsert(rp, NowMillis());
  return duplicateIsSuccess(db->GetClient().InsertOne(ctx, ToDocument(rp), ToLogJSON(rp)));
}

errors::Error rolePermissionRepository::BulkInsert(const context::Context& ctx, std::vector<RolePermission>& rps) {
  return duplicateIsSuccess(insertMany(db->GetClient(), ctx, rps, CompleteForInsert<RolePermission>));
}

errors::Error rolePermissionRepository::DeleteByRole(const context::Context& ctx, const std::string& tenantID,
                                                     const std::string& roleID) {
  return db->GetClient().DeleteMany(ctx, tenantFilter(tenantID, "role_id", roleID)).error();
}

errors::Result<int64_t> rolePermissionRepository::DeleteByPermission(const context::Context& ctx,
                                                                     const std::string& permissionID) {
  mongo::Document filter;
  AppendText(filter.get(), "permission_id", permissionID);
  return db->GetClient().DeleteMany(ctx, filter);
}

errors::Error rolePermissionRepository::SetForRole(const context::Context& ctx, const std::string& tenantID,
                                                   const std::string& roleID,
                                                   const std::vector<std::string>& permissionIDs) {
  if (errors::Error err = DeleteByRole(ctx, tenantID, roleID)) return err;
  if (permissionIDs.empty()) return {};
  const int64_t now = NowMillis();
  std::vector<RolePermission> links;
  links.reserve(permissionIDs.size());
  for (const std::string& permissionID : permissionIDs) {
    links.push_back({objectid::ObjectID::New(), tenantID, roleID, permissionID, now, now});
  }
  return BulkInsert(ctx, links);
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByRole(const context::Context& ctx,
                                                                                 const std::string& tenantID,
                                                                                 const std::string& roleID) {
  return findMany<RolePermission>(db->GetClient(), ctx, tenantFilter(tenantID, "role_id", roleID));
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByRoles(
    const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& roleIDs) {
  if (roleIDs.empty()) return std::vector<RolePermission>{};
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  AppendTextIn(filter.get(), "role_id", roleIDs);
  return findMany<RolePermission>(db->GetClient(), ctx, filter);
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByTenant(const context::Context& ctx,
                                                                                   const std::string& tenantID) {
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  return findMany<RolePermission>(db->GetClient(), ctx, filter);
}

errors::Error rolePermissionRepository::Index20260521001UP(const context::Context& ctx) {
  if (errors::Error err = db->PopulateMultiIndex(ctx, {"tenant_id", "role_id", "permission_id"}, {1, 1, 1}, true)) {
    return err;
  }
  return db->PopulateMultiIndex(ctx, {"tenant_id", "permission_id"}, {1, 1}, false);
}

}  // namespace brimwell::permission::repository
