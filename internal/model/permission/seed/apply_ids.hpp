// The ids the seed gives the system roles it creates.
//
// Such an id is an object id whose first four bytes are the time of its
// making, as in any object id, and whose last eight bytes are a mark derived
// from the tenant and the role key. The links of a new role are written
// before the role, so a run that stops in between leaves links whose role
// does not exist; the mark lets a later run recognise them as its own and
// create the role under that very id, instead of leaving them behind.
#pragma once

#include <string>

#include "internal/library/objectid/objectid.hpp"

namespace brimwell::permission::seed {

// A fresh id for the system role `key` of `tenantID`.
objectid::ObjectID newSystemRoleID(const std::string& tenantID, const std::string& key);

// Whether `roleID` (hex text) carries the mark of `tenantID` and `key`.
bool isSystemRoleID(const std::string& roleID, const std::string& tenantID, const std::string& key);

}  // namespace brimwell::permission::seed
