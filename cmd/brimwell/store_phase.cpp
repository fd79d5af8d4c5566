#include "cmd/brimwell/store_phase.hpp"

#include <chrono>
#include <thread>

#include "cmd/brimwell/settings.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/repository/tenant_mongo.hpp"
#include "internal/model/permission/domain/entity/user_role.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"
#include "internal/model/permission/seed/apply.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kTenantLookupLimit = 5s;
constexpr auto kTenantLookupPause = 200ms;
constexpr const char* kAdminRoleKey = "tenant_admin";
constexpr std::string_view kDuplicateMarker = "duplicate";

}  // namespace

std::string resolveTenantID(const context::Context& ctx, const mongo::Conf& conf, const std::string& slug) {
  auto tenants = member::repository::NewTenantRepository({&conf});
  const auto limit = std::chrono::steady_clock::now() + kTenantLookupLimit;
  while (std::chrono::steady_clock::now() < limit) {
    auto tenant = tenants->GetBySlug(ctx, slug);
    if (tenant.ok() && !tenant->TenantID.empty()) return tenant->TenantID;
    std::this_thread::sleep_for(kTenantLookupPause);
  }
  return slug;
}

errors::Error seedRoles(const context::Context& ctx, const mongo::Conf& conf, const std::string& tenantID) {
  auto permissions = permission::repository::NewPermissionRepository({&conf});
  auto roles = permission::repository::NewRoleRepository({&conf});
  auto links = permission::repository::NewRolePermissionRepository({&conf});
  permission::seed::ApplyOptions options;
  options.TenantIDs = {tenantID};
  options.SkipCatalog = false;
  auto report = permission::seed::Apply(ctx, *permissions, *roles, *links, options);
  if (!report.ok()) return report.error();
  logf("seed report: catalog=%d roles=%d role_perms=%d", report->CatalogUpserted, report->RolesUpserted,
       report->RolePermissionSet);
  return {};
}

errors::Result<std::string> assignAdmin(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::string& tenantID, const std::string& uid) {
  auto roles = permission::repository::NewRoleRepository({&conf});
  auto role = roles->GetByKey(ctx, tenantID, kAdminRoleKey);
  if (!role.ok()) return format::Errorf("tenant_admin role not found for tenant=%s: %v", tenantID, role.error());

  auto userRoles = permission::repository::NewUserRoleRepository({&conf});
  permission::domain::entity::UserRole grant;
  grant.ID = objectid::ObjectID::New();
  grant.TenantID = tenantID;
  grant.UID = uid;
  grant.RoleID = role->ID.Hex();
  // An existing grant (the store's unique index, or the repository's
  // duplicate value) means the user holds the role already.
  if (auto err = userRoles->Insert(ctx, grant); err && err.Message().find(kDuplicateMarker) == std::string::npos) {
    return err;
  }
  return role->ID.Hex();
}

}  // namespace brimwell::cmd
