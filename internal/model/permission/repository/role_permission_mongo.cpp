/*
 * Stores which permissions a role holds in each tenant, one document per link, and turns calls
 * into filters and documents for one shared store handle. Inserts go through duplicateIsSuccess,
 * so adding a link that exists is not an error. A role's whole set can change in two ways:
 * SetForRole deletes its links and inserts new ones, while SyncForRole reads them first and
 * touches only the differences. The unique index from Index20260521001UP is what makes the store
 * reject a second copy of a link.
 */
#include "internal/model/permission/repository/role_permission_mongo.hpp"

#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/record/codec.hpp"
#include "internal/model/permission/domain/link_diff.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::RolePermission;
using namespace mongo::record;

namespace {

// A link that is already stored counts as written.
errors::Error duplicateIsSuccess(errors::Error err) {
  if (err && mongo::IsDuplicateKey(err)) return {};
  return err;
}

// {key: {"$nin": [values...]}}
void appendTextNotIn(bson_t* doc, const char* key, const std::vector<std::string>& values) {
  // libbson writes a child inside its parent's buffer, so list and then cond must be ended before
  // doc is appended to again.
  bson_t cond, list;
  bson_append_document_begin(doc, key, -1, &cond);
  bson_append_array_begin(&cond, "$nin", 4, &list);
  for (size_t i = 0; i < values.size(); ++i) {
    // BSON keys array elements by their position in decimal, so {A, B} is stored as "0": A, "1":
    // B.
    const std::string index = std::to_string(i);
    bson_append_utf8(&list, index.c_str(), -1, values[i].data(), static_cast<int>(values[i].size()));
  }
  bson_append_array_end(&cond, &list);
  bson_append_document_end(doc, &cond);
}

// {"tenant_id": tenantID, "role_id": prune.RoleID} and, for the links that
// go, "permission_id" outside prune.Keep, or that or "_id" in prune.Repeated.
mongo::Document pruneFilter(const std::string& tenantID, const domain::repository::LinkPrune& prune) {
  mongo::Document filter = tenantFilter(tenantID, "role_id", prune.RoleID);
  // Without repeated ids one $nin is enough. An empty Keep gives {"$nin": []}, which matches
  // everything, so the role loses all its links in that tenant.
  if (prune.Repeated.empty()) {
    appendTextNotIn(filter.get(), "permission_id", prune.Keep);
    return filter;
  }
  // A second copy of a kept link is not caught by $nin, so it has to be named by its _id. With
  // Keep {P1, P2} and Repeated {x}, a link goes when its permission is neither P1 nor P2, or when
  // its _id is x.
  bson_t anyOf, other, repeated;
  bson_append_array_begin(filter.get(), "$or", 3, &anyOf);
  bson_append_document_begin(&anyOf, "0", 1, &other);
  appendTextNotIn(&other, "permission_id", prune.Keep);
  bson_append_document_end(&anyOf, &other);
  bson_append_document_begin(&anyOf, "1", 1, &repeated);
  AppendIDIn(&repeated, "_id", prune.Repeated);
  bson_append_document_end(&anyOf, &repeated);
  bson_append_array_end(filter.get(), &anyOf);
  return filter;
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
  // Success does not prove that each link was written: the insert stops at the first duplicate, so
  // with P2 stored and the unique index in place, {P1, P2, P3} adds P1 alone.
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
  // The delete must come before the insert, or the new links would go with the old. If it fails,
  // nothing is inserted.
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

errors::Error rolePermissionRepository::SyncForRole(const context::Context& ctx, const std::string& tenantID,
                                                    const std::string& roleID,
                                                    const std::vector<std::string>& permissionIDs) {
  auto stored = ListByRole(ctx, tenantID, roleID);
  if (!stored.ok()) return stored.error();
  // Stored P1, P2, P2 and X against wanted P1, P2, P3 gives Missing {P3}, Repeated with the id of
  // the second P2, and RemoveAny set, because X and that copy must go.
  const domain::LinkDiff diff = domain::DiffLinks(*stored, permissionIDs);

  // Adding before removing means that a failed insert leaves the links stored earlier in place.
  if (!diff.Missing.empty()) {
    const int64_t now = NowMillis();
    std::vector<RolePermission> links;
    links.reserve(diff.Missing.size());
    for (const std::string& permissionID : diff.Missing) {
      links.push_back({objectid::ObjectID::New(), tenantID, roleID, permissionID, now, now});
    }
    if (errors::Error err = BulkInsert(ctx, links)) return err;
  }
  if (!diff.RemoveAny) return {};
  // Keep is the full wanted list, not just what was read above, so the links inserted a moment ago
  // survive the delete.
  const domain::repository::LinkPrune prune{roleID, permissionIDs, diff.Repeated};
  return db->GetClient().DeleteMany(ctx, pruneFilter(tenantID, prune)).error();
}

errors::Error rolePermissionRepository::PruneLinks(const context::Context& ctx, const std::string& tenantID,
                                                   const std::vector<domain::repository::LinkPrune>& prunes) {
  // One filter per entry, all handed over together, so several roles cost a single request.
  std::vector<mongo::Document> filters;
  filters.reserve(prunes.size());
  for (const domain::repository::LinkPrune& prune : prunes) filters.push_back(pruneFilter(tenantID, prune));
  return db->GetClient().BulkDelete(ctx, filters).error();
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByRole(const context::Context& ctx,
                                                                                 const std::string& tenantID,
                                                                                 const std::string& roleID) {
  return findMany<RolePermission>(db->GetClient(), ctx, tenantFilter(tenantID, "role_id", roleID));
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByRoles(
    const context::Context& ctx, const std::string& tenantID, const std::vector<std::string>& roleIDs) {
  return findInTenant<RolePermission>(db->GetClient(), ctx, tenantID, "role_id", roleIDs);
}

errors::Result<int64_t> rolePermissionRepository::DeleteByIDs(const context::Context& ctx,
                                                              const std::vector<std::string>& ids) {
  // The qualified name is needed: a plain DeleteByIDs would find this method, which hides the
  // helper.
  return mongo::record::DeleteByIDs(db->GetClient(), ctx, ids);
}

errors::Result<std::vector<RolePermission>> rolePermissionRepository::ListByTenant(const context::Context& ctx,
                                                                                   const std::string& tenantID) {
  mongo::Document filter;
  AppendText(filter.get(), "tenant_id", tenantID);
  return findMany<RolePermission>(db->GetClient(), ctx, filter);
}

errors::Error rolePermissionRepository::Index20260521001UP(const context::Context& ctx) {
  // This index must be unique: without it the store accepts equal links and duplicateIsSuccess has
  // nothing to catch. Its first two fields also serve lookups by tenant and role.
  if (errors::Error err = db->PopulateMultiIndex(ctx, {"tenant_id", "role_id", "permission_id"}, {1, 1, 1}, true)) {
    return err;
  }
  return db->PopulateMultiIndex(ctx, {"tenant_id", "permission_id"}, {1, 1}, false);
}

}  // namespace brimwell::permission::repository
