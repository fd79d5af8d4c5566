// The shared store requests (internal/library/mongo/record/query.hpp) bound to
// the permission records' codec (codec.hpp), and the filters within a tenant
// that most of the permission repositories' requests start from.
#pragma once

#include <string>
#include <vector>

#include "internal/library/mongo/record/codec.hpp"
#include "internal/library/mongo/record/query.hpp"
#include "internal/model/permission/repository/codec.hpp"

namespace brimwell::permission::repository {

// {"tenant_id": tenantID, key: value}
inline mongo::Document tenantFilter(const std::string& tenantID, const char* key, const std::string& value) {
  mongo::Document filter;
  mongo::record::AppendText(filter.get(), "tenant_id", tenantID);
  mongo::record::AppendText(filter.get(), key, value);
  return filter;
}

template <typename T>
errors::Result<T> findOne(mongo::Model& model, const context::Context& ctx, const mongo::Document& filter,
                          const errors::Error& notFound) {
  return mongo::record::FindOne<T>(model, ctx, filter, notFound, FromDocument);
}

template <typename T>
errors::Result<std::vector<T>> findMany(mongo::Model& model, const context::Context& ctx,
                                        const mongo::Document& filter, const mongo::Document* sort = nullptr) {
  return mongo::record::FindMany<T>(model, ctx, filter, sort, FromDocument);
}

// The records of tenant `tenantID` whose `key` is one of `values`; none,
// without a request, when `values` is empty.
template <typename T>
errors::Result<std::vector<T>> findInTenant(mongo::Model& model, const context::Context& ctx,
                                            const std::string& tenantID, const char* key,
                                            const std::vector<std::string>& values) {
  if (values.empty()) return std::vector<T>{};
  mongo::Document filter;
  mongo::record::AppendText(filter.get(), "tenant_id", tenantID);
  mongo::record::AppendTextIn(filter.get(), key, values);
  return findMany<T>(model, ctx, filter);
}

template <typename T>
errors::Error insertOne(mongo::Model& model, const context::Context& ctx, const T& record,
                        const errors::Error& duplicate) {
  return mongo::record::InsertOne(model, ctx, ToDocument(record), ToLogJSON(record), duplicate);
}

template <typename T, typename Complete>
errors::Error insertMany(mongo::Model& model, const context::Context& ctx, std::vector<T>& records,
                         Complete complete) {
  return mongo::record::InsertMany<T>(model, ctx, records, complete, ToDocument);
}

}  // namespace brimwell::permission::repository
