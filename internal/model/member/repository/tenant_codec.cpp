/*
 * Converts tenants to and from their stored document and to their log form, with one column table
 * driving the three directions. A field added to Tenant reaches storage and logs only through a
 * row in that table.
 */
#include "internal/model/member/repository/tenant_codec.hpp"

#include "internal/library/mongo/record/table.hpp"

namespace brimwell::member::repository {

using domain::entity::Tenant;
using namespace mongo::record;

namespace {

// Each row gives the stored key, the log name, when the key is written, and the member. Row order
// is the key order of the stored document.
const Column<Tenant> kTenantColumns[] = {
    {"_id", "ID", kUnlessZero, &Tenant::ID},
    {"tenant_id", "TenantID", kAlways, &Tenant::TenantID},
    {"slug", "Slug", kAlways, &Tenant::Slug},
    {"name", "Name", kAlways, &Tenant::Name},
    {"uid_prefix", "UIDPrefix", kAlways, &Tenant::UIDPrefix},
    {"status", "Status", kAlways, TextEnum<Tenant, &Tenant::Status>()},
    {"org_id", "OrgID", kUnlessZero, &Tenant::OrgID},
    {"create_at", "CreateAt", kAlways, &Tenant::CreateAt},
    {"update_at", "UpdateAt", kAlways, &Tenant::UpdateAt},
};

}  // namespace

mongo::Document ToDocument(const Tenant& t) { return Encode<Tenant>(t, kTenantColumns); }

errors::Error FromDocument(const bson_t* doc, Tenant* out) {
  // The text prefixes decode errors, as in "member: decode tenant: key "slug" holds int32, want
  // string".
  return Decode<Tenant>(doc, "member: decode tenant", kTenantColumns, out);
}

nlohmann::json ToLogJSON(const Tenant& t) { return LogJSON<Tenant>(t, kTenantColumns); }

}  // namespace brimwell::member::repository
