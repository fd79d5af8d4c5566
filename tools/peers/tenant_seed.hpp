// The tenant document the registration API stands for, put into the store at
// start so that a full seeding run can resolve the tenant by its slug.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/result.hpp"

namespace brimwell::peers {

struct TenantSeed {
  std::string slug;
  std::string name;
  std::string uid_prefix;
  std::string status = "active";
};

// "tn_" and 12 lower-case hexadecimal digits derived from the slug: the same
// slug always gives the same id, and the id never equals the slug.
std::string TenantIDForSlug(std::string_view slug);

// Writes the tenant into `db`.tenants, keyed by slug: a first call inserts
// {_id, tenant_id, slug, name, uid_prefix, status, create_at, update_at}; a
// later one rewrites the document in place, keeping its _id and create_at.
// Returns the tenant id. Fails when the server does not answer within a few
// seconds. Needs mongoc_init() to have run.
errors::Result<std::string> UpsertTenant(const std::string& uri, const std::string& db, const TenantSeed& tenant);

}  // namespace brimwell::peers
