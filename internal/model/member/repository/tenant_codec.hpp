// The stored form of Tenant and the form its log lines show.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/library/errors/errors.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/model/member/domain/entity/tenant.hpp"

namespace brimwell::member::repository {

// The document of a whole tenant: keys in field order, "_id" left out while
// the id is zero and "org_id" while it is empty.
mongo::Document ToDocument(const domain::entity::Tenant& tenant);

// Reads a stored tenant into *out (meant to start as a fresh record): unknown
// keys are ignored, missing ones leave their field alone, and a value of the
// wrong type is an error.
errors::Error FromDocument(const bson_t* doc, domain::entity::Tenant* out);

// The tenant keyed by field names, the id as hex text.
nlohmann::json ToLogJSON(const domain::entity::Tenant& tenant);

}  // namespace brimwell::member::repository
