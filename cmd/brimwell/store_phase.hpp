// The store phase of a full run: tenant lookup, role seeding and the admin grant.
#pragma once

#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// The tenant id of the tenant with `slug`: looked up every 200 ms for up to
// 5 s. When no lookup found it, an error naming the slug and the database
// that wraps the last lookup's error (member::ErrTenantNotFound when the
// store answered); nothing has been written then.
errors::Result<std::string> resolveTenantID(const context::Context& ctx, const mongo::Conf& conf,
                                            const std::string& slug);

// Repairs what an earlier fault left of the tenant's seed, upserts the
// permission catalog and the tenant's system roles, then writes the progress
// line "seed report: catalog=%d roles=%d role_perms=%d", followed by
// " repaired: " and RepairReport::String when something was repaired.
errors::Error seedRoles(const context::Context& ctx, const mongo::Conf& conf, const std::string& tenantID);

// Grants `uid` the tenant's "tenant_admin" role unless the user holds it
// already (looked up first; a duplicate on the insert counts as held too) and
// returns the role's id as 24 hexadecimal characters. Run it under the seed
// lock, which keeps the look-up and the insert of two runs apart.
errors::Result<std::string> assignAdmin(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::string& tenantID, const std::string& uid);

// assignAdmin for several users at once: one read of the grants of all of
// `uids`, then one ordered insert of the missing ones. A duplicate on that
// insert (a grant written by someone else since the read) stops it there,
// so the grants are read again and the rest inserted, as long as each round
// leaves fewer missing. Returns the role's id. Run it under the seed lock.
errors::Result<std::string> assignAdmins(const context::Context& ctx, const mongo::Conf& conf,
                                         const std::string& tenantID, const std::vector<std::string>& uids);

}  // namespace brimwell::cmd
