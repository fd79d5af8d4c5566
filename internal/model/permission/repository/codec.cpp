#include "internal/model/permission/repository/codec.hpp"

#include <string>
#include <utility>

#include "internal/model/member/repository/record_codec.hpp"

namespace brimwell::permission::repository {

using namespace domain::entity;
using namespace model::codec;
namespace enums = domain::enums;

mongo::Document ToDocument(const Permission& p) {
  mongo::Document doc;
  bson_t* d = doc.get();
  AppendIDUnlessZero(d, "_id", p.ID);
  AppendTextUnlessEmpty(d, "parent", p.Parent);
  AppendText(d, "name", p.Name);
  AppendTextUnlessEmpty(d, "http_methods", p.HTTPMethods);
  AppendTextUnlessEmpty(d, "http_path", p.HTTPPath);
  AppendText(d, "status", p.Status.String());
  AppendText(d, "type", p.Type.String());
  AppendInt64(d, "create_at", p.CreateAt);
  AppendInt64(d, "update_at", p.UpdateAt);
  return doc;
}

mongo::Document ToDocument(const Role& r) {
  mongo::Document doc;
  bson_t* d = doc.get();
  AppendIDUnlessZero(d, "_id", r.ID);
  AppendText(d, "tenant_id", r.TenantID);
  AppendText(d, "key", r.Key);
  AppendText(d, "display_name", r.DisplayName);
  AppendTextUnlessEmpty(d, "creator_uid", r.CreatorUID);
  AppendText(d, "status", r.Status.String());
  AppendBool(d, "is_system", r.IsSystem);
  AppendInt64(d, "create_at", r.CreateAt);
  AppendInt64(d, "update_at", r.UpdateAt);
  return doc;
}

mongo::Document ToDocument(const RolePermission& rp) {
  mongo::Document doc;
  bson_t* d = doc.get();
  AppendIDUnlessZero(d, "_id", rp.ID);
  AppendText(d, "tenant_id", rp.TenantID);
  AppendText(d, "role_id", rp.RoleID);
  AppendText(d, "permission_id", rp.PermissionID);
  AppendInt64(d, "create_at", rp.CreateAt);
  AppendInt64(d, "update_at", rp.UpdateAt);
  return doc;
}

mongo::Document ToDocument(const UserRole& ur) {
  mongo::Document doc;
  bson_t* d = doc.get();
  AppendIDUnlessZero(d, "_id", ur.ID);
  AppendText(d, "tenant_id", ur.TenantID);
  AppendText(d, "uid", ur.UID);
  AppendText(d, "role_id", ur.RoleID);
  AppendText(d, "source", ur.Source.String());
  AppendInt64(d, "create_at", ur.CreateAt);
  AppendInt64(d, "update_at", ur.UpdateAt);
  return doc;
}

errors::Error FromDocument(const bson_t* doc, Permission* out) {
  std::string status = out->Status.String();
  std::string type = out->Type.String();
  errors::Error err = ReadFields(doc, "permission: decode permission",
                                 {{"_id", &out->ID},
                                  {"parent", &out->Parent},
                                  {"name", &out->Name},
                                  {"http_methods", &out->HTTPMethods},
                                  {"http_path", &out->HTTPPath},
                                  {"status", &status},
                                  {"type", &type},
                                  {"create_at", &out->CreateAt},
                                  {"update_at", &out->UpdateAt}});
  out->Status = enums::Status(std::move(status));
  out->Type = enums::PermissionType(std::move(type));
  return err;
}

errors::Error FromDocument(const bson_t* doc, Role* out) {
  std::string status = out->Status.String();
  errors::Error err = ReadFields(doc, "permission: decode role",
                                 {{"_id", &out->ID},
                                  {"tenant_id", &out->TenantID},
                                  {"key", &out->Key},
                                  {"display_name", &out->DisplayName},
                                  {"creator_uid", &out->CreatorUID},
                                  {"status", &status},
                                  {"is_system", &out->IsSystem},
                                  {"create_at", &out->CreateAt},
                                  {"update_at", &out->UpdateAt}});
  out->Status = enums::Status(std::move(status));
  return err;
}

errors::Error FromDocument(const bson_t* doc, RolePermission* out) {
  return ReadFields(doc, "permission: decode role permission",
                    {{"_id", &out->ID},
                     {"tenant_id", &out->TenantID},
                     {"role_id", &out->RoleID},
                     {"permission_id", &out->PermissionID},
                     {"create_at", &out->CreateAt},
                     {"update_at", &out->UpdateAt}});
}

errors::Error FromDocument(const bson_t* doc, UserRole* out) {
  std::string source = out->Source.String();
  errors::Error err = ReadFields(doc, "permission: decode user role",
                                 {{"_id", &out->ID},
                                  {"tenant_id", &out->TenantID},
                                  {"uid", &out->UID},
                                  {"role_id", &out->RoleID},
                                  {"source", &source},
                                  {"create_at", &out->CreateAt},
                                  {"update_at", &out->UpdateAt}});
  out->Source = enums::RoleSource(std::move(source));
  return err;
}

nlohmann::json ToLogJSON(const Permission& p) {
  return {{"ID", p.ID.Hex()},         {"Parent", p.Parent},           {"Name", p.Name},
          {"HTTPMethods", p.HTTPMethods}, {"HTTPPath", p.HTTPPath},   {"Status", p.Status.String()},
          {"Type", p.Type.String()},  {"CreateAt", p.CreateAt},       {"UpdateAt", p.UpdateAt}};
}

nlohmann::json ToLogJSON(const Role& r) {
  return {{"ID", r.ID.Hex()},         {"TenantID", r.TenantID},       {"Key", r.Key},
          {"DisplayName", r.DisplayName}, {"CreatorUID", r.CreatorUID}, {"Status", r.Status.String()},
          {"IsSystem", r.IsSystem},   {"CreateAt", r.CreateAt},       {"UpdateAt", r.UpdateAt}};
}

nlohmann::json ToLogJSON(const RolePermission& rp) {
  return {{"ID", rp.ID.Hex()},        {"TenantID", rp.TenantID},      {"RoleID", rp.RoleID},
          {"PermissionID", rp.PermissionID}, {"CreateAt", rp.CreateAt}, {"UpdateAt", rp.UpdateAt}};
}

nlohmann::json ToLogJSON(const UserRole& ur) {
  return {{"ID", ur.ID.Hex()},        {"TenantID", ur.TenantID},      {"UID", ur.UID},
          {"RoleID", ur.RoleID},      {"Source", ur.Source.String()}, {"CreateAt", ur.CreateAt},
          {"UpdateAt", ur.UpdateAt}};
}

}  // namespace brimwell::permission::repository
