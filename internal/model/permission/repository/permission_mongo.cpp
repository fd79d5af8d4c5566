#include "internal/model/permission/repository/permission_mongo.hpp"

#include <utility>

#include "internal/library/mongo/record/codec.hpp"
#include "internal/model/permission/domain/errors.hpp"
#include "internal/model/permission/repository/codec.hpp"
#include "internal/model/permission/repository/query.hpp"

namespace brimwell::permission::repository {

using domain::entity::Permission;
using namespace mongo::record;

std::shared_ptr<domain::repository::PermissionRepository> NewPermissionRepository(PermissionRepositoryParam param) {
  return std::make_shared<permissionRepository>(mongo::MustOpenDocumentDB(param.Conf, Permission::kCollection));
}

errors::Error permissionRepository::Insert(const context::Context& ctx, Permission& perm) {
  CompleteForInsert(perm, NowMillis());
  return insertOne(db->GetClient(), ctx, perm, domain::ErrPermissionDup);
}

errors::Error permissionRepository::UpsertByName(const context::Context& ctx, Permission& perm) {
  const int64_t now = NowMillis();
  if (perm.UpdateAt == 0) perm.UpdateAt = now;

  mongo::Document filter;
  AppendText(filter.get(), "name", perm.Name);

  mongo::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", 4, &set);
  AppendText(&set, "parent", perm.Parent);
  AppendText(&set, "name", perm.Name);
  AppendText(&set, "http_methods", perm.HTTPMethods);
  AppendText(&set, "http_path", perm.HTTPPath);
  AppendText(&set, "status", perm.Status.String());
  AppendText(&set, "type", perm.Type.String());
  AppendInt64(&set, "update_at", perm.UpdateAt);
  bson_append_document_end(update.get(), &set);
  bson_t setOnInsert;
  bson_append_document_begin(update.get(), "$setOnInsert", 12, &setOnInsert);
  AppendInt64(&setOnInsert, "create_at", now);
  bson_append_document_end(update.get(), &setOnInsert);

  return db->GetClient().UpdateOne(ctx, filter, update, /*upsert=*/true).error();
}

errors::Error permissionRepository::SetParent(const context::Context& ctx, const std::string& id,
                                              const std::string& parent) {
  const auto oid = objectid::ObjectID::FromHex(id);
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
  if (status) AppendText(filter.get(), "status", status->String());
  mongo::Document sort;
  bson_append_int32(sort.get(), "name", 4, 1);
  return findMany<Permission>(db->GetClient(), ctx, filter, &sort);
}

errors::Result<std::vector<Permission>> permissionRepository::GetByIDs(const context::Context& ctx,
                                                                       const std::vector<std::string>& ids) {
  const std::vector<objectid::ObjectID> parsed = ParseIDs(ids);
  if (parsed.empty()) return std::vector<Permission>{};
  mongo::Document filter;
  AppendIDIn(filter.get(), "_id", parsed);
  return findMany<Permission>(db->GetClient(), ctx, filter);
}

errors::Result<std::vector<Permission>> permissionRepository::GetByNames(const context::Context& ctx,
                                                                         const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<Permission>{};
  mongo::Document filter;
  AppendTextIn(filter.get(), "name", names);
  return findMany<Permission>(db->GetClient(), ctx, filter);
}

errors::Error permissionRepository::Index20260521001UP(const context::Context& ctx) {
  const std::pair<const char*, bool> indexes[] = {{"name", true}, {"parent", false}, {"status", false},
                                                  {"type", false}};
  for (const auto& [key, unique] : indexes) {
    if (errors::Error err = db->PopulateIndex(ctx, key, 1, unique)) return err;
  }
  return {};
}

}  // namespace brimwell::permission::repository
