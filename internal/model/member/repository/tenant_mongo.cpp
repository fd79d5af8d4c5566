/*
 * Stores and finds tenants in the "tenants" collection. The three lookups each build a one-key
 * equality filter and share findOne, which turns no match into ErrTenantNotFound; Insert completes
 * the record, then sends its document along with its log form. Duplicates are refused by the
 * unique indexes, so Insert can report ErrDuplicateTenant only once Index20260520001UP has built
 * them.
 */
#include "internal/model/member/repository/tenant_mongo.hpp"

#include "internal/library/mongo/record/codec.hpp"
#include "internal/library/mongo/record/query.hpp"
#include "internal/model/member/domain/entity/tenant.hpp"
#include "internal/model/member/domain/errors.hpp"
#include "internal/model/member/repository/tenant_codec.hpp"

namespace brimwell::member::repository {

using domain::entity::Tenant;

namespace {

mongo::Document textFilter(const char* key, const std::string& value) {
  mongo::Document filter;
  mongo::record::AppendText(filter.get(), key, value);
  return filter;
}

}  // namespace

std::shared_ptr<domain::repository::TenantRepository> NewTenantRepository(TenantRepositoryParam param) {
  return std::make_shared<tenantRepository>(mongo::MustOpenDocumentDB(param.Conf, Tenant::kCollection));
}

errors::Error tenantRepository::Insert(const context::Context& ctx, Tenant& tenant) {
  // Must come before the two conversions below, so that the stored document and the log line carry
  // the new id and time stamps.
  mongo::record::CompleteForInsert(tenant, mongo::record::NowMillis());
  return mongo::record::InsertOne(db->GetClient(), ctx, ToDocument(tenant), ToLogJSON(tenant),
                                  domain::ErrDuplicateTenant);
}

errors::Result<Tenant> tenantRepository::GetByTenantID(const context::Context& ctx, const std::string& tenantID) {
  return findOne(ctx, textFilter("tenant_id", tenantID));
}

errors::Result<Tenant> tenantRepository::GetBySlug(const context::Context& ctx, const std::string& slug) {
  return findOne(ctx, textFilter("slug", slug));
}

errors::Result<Tenant> tenantRepository::GetByUIDPrefix(const context::Context& ctx, const std::string& uidPrefix) {
  return findOne(ctx, textFilter("uid_prefix", uidPrefix));
}

errors::Result<Tenant> tenantRepository::findOne(const context::Context& ctx, const mongo::Document& filter) {
  // FromDocument's own error reaches the caller when a matching document holds a wrong type, so a
  // damaged tenant is not reported as missing.
  return mongo::record::FindOne<Tenant>(db->GetClient(), ctx, filter, domain::ErrTenantNotFound, FromDocument);
}

errors::Error tenantRepository::Index20260520001UP(const context::Context& ctx) {
  for (const char* key : {"tenant_id", "slug", "uid_prefix"}) {
    // 1 asks for ascending order and true for uniqueness. Returning early keeps the indexes
    // already built: if "slug" fails, "tenant_id" stays and "uid_prefix" is not tried.
    if (errors::Error err = db->PopulateIndex(ctx, key, 1, true)) return err;
  }
  return {};
}

}  // namespace brimwell::member::repository
