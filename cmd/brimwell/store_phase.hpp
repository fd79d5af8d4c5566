// The store phase of a full run: tenant lookup, role seeding and the admin grant.
#pragma once

#include <string>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// The tenant id of the tenant with `slug`: looked up every 200 ms for up to
// 5 s; after that the slug itself. Never fails.
std::string resolveTenantID(const context::Context& ctx, const mongo::Conf& conf, const std::string& slug);

// Upserts the permission catalog and the tenant's system roles, then writes
// the progress line "seed report: catalog=%d roles=%d role_perms=%d".
errors::Error seedRoles(const context::Context& ctx, const mongo::Conf& conf, const std::string& tenantID);

// Grants `uid` the tenant's "tenant_admin" role (an existing grant counts as
// done) and returns the role's id as 24 hexadecimal characters.
errors::Result<std::string> assignAdmin(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::string& tenantID, const std::string& uid);

}  // namespace brimwell::cmd
