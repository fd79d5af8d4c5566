#include "internal/model/member/repository/tenant_codec.hpp"

#include <string>

#include "internal/model/member/repository/record_codec.hpp"

namespace brimwell::member::repository {

using domain::entity::Tenant;
using namespace model::codec;

mongo::Document ToDocument(const Tenant& t) {
  mongo::Document doc;
  bson_t* d = doc.get();
  AppendIDUnlessZero(d, "_id", t.ID);
  AppendText(d, "tenant_id", t.TenantID);
  AppendText(d, "slug", t.Slug);
  AppendText(d, "name", t.Name);
  AppendText(d, "uid_prefix", t.UIDPrefix);
  AppendText(d, "status", t.Status.String());
  AppendTextUnlessEmpty(d, "org_id", t.OrgID);
  AppendInt64(d, "create_at", t.CreateAt);
  AppendInt64(d, "update_at", t.UpdateAt);
  return doc;
}

errors::Error FromDocument(const bson_t* doc, Tenant* out) {
  std::string status = out->Status.String();
  errors::Error err = ReadFields(doc, "member: decode tenant",
                                 {{"_id", &out->ID},
                                  {"tenant_id", &out->TenantID},
                                  {"slug", &out->Slug},
                                  {"name", &out->Name},
                                  {"uid_prefix", &out->UIDPrefix},
                                  {"status", &status},
                                  {"org_id", &out->OrgID},
                                  {"create_at", &out->CreateAt},
                                  {"update_at", &out->UpdateAt}});
  out->Status = domain::enums::TenantStatus(std::move(status));
  return err;
}

nlohmann::json ToLogJSON(const Tenant& t) {
  return {{"ID", t.ID.Hex()},       {"TenantID", t.TenantID},         {"Slug", t.Slug},
          {"Name", t.Name},         {"UIDPrefix", t.UIDPrefix},       {"Status", t.Status.String()},
          {"OrgID", t.OrgID},       {"CreateAt", t.CreateAt},         {"UpdateAt", t.UpdateAt}};
}

}  // namespace brimwell::member::repository
