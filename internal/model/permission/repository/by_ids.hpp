// Removal of documents by their ids, shared by the permission repositories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/repository/record_codec.hpp"

namespace brimwell::permission::repository {

// Removes the documents whose "_id" is among `ids` (hex texts; a text that is
// not an object id matches nothing) with one request; the number removed.
// Nothing is sent when no id is an object id.
inline errors::Result<int64_t> deleteByIDs(mongo::Model& model, const context::Context& ctx,
                                           const std::vector<std::string>& ids) {
  std::vector<objectid::ObjectID> oids;
  for (const std::string& id : ids) {
    if (auto oid = objectid::ObjectID::FromHex(id)) oids.push_back(*oid);
  }
  if (oids.empty()) return int64_t{0};
  mongo::Document filter;
  model::codec::AppendIDIn(filter.get(), "_id", oids);
  return model.DeleteMany(ctx, filter);
}

}  // namespace brimwell::permission::repository
