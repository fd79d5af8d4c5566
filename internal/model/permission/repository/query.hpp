// Store requests that the permission repositories share: a filter within a
// tenant, a find-one or a find decoded into records, with the store's "no documents" turned into the
// caller's not-found value, a single insert with a duplicate key turned into
// the caller's duplicate value, and an ordered insert of completed records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/model/member/repository/record_codec.hpp"
#include "internal/model/permission/repository/codec.hpp"

namespace brimwell::permission::repository {

// {"tenant_id": tenantID, key: value}
inline mongo::Document tenantFilter(const std::string& tenantID, const char* key, const std::string& value) {
  mongo::Document filter;
  model::codec::AppendText(filter.get(), "tenant_id", tenantID);
  model::codec::AppendText(filter.get(), key, value);
  return filter;
}

// The first document matching `filter` as a T; `notFound` when none matches.
template <typename T>
errors::Result<T> findOne(mongo::Model& model, const context::Context& ctx, const mongo::Document& filter,
                          const errors::Error& notFound) {
  mongo::Document found;
  if (errors::Error err = model.FindOne(ctx, filter, &found)) {
    if (errors::Is(err, mongo::ErrNotFound)) return notFound;
    return err;
  }
  T record;
  if (errors::Error err = FromDocument(found.get(), &record)) return err;
  return record;
}

// Every document matching `filter` as a T, in the order of `sort` when given.
template <typename T>
errors::Result<std::vector<T>> findMany(mongo::Model& model, const context::Context& ctx,
                                        const mongo::Document& filter, const mongo::Document* sort = nullptr) {
  std::vector<mongo::Document> docs;
  if (errors::Error err = model.Find(ctx, filter, sort, &docs)) return err;
  std::vector<T> records(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (errors::Error err = FromDocument(docs[i].get(), &records[i])) return err;
  }
  return records;
}

// Inserts `record`, completed by the caller; `duplicate` when the store
// reports a duplicate key.
template <typename T>
errors::Error insertOne(mongo::Model& model, const context::Context& ctx, const T& record,
                        const errors::Error& duplicate) {
  errors::Error err = model.InsertOne(ctx, ToDocument(record), ToLogJSON(record));
  if (err && mongo::IsDuplicateKey(err)) return duplicate;
  return err;
}

// Inserts `records` in order, each first completed in place by
// complete(record, now) with one `now` for the whole call; the store stops at
// the first rejected record. An empty list sends nothing.
template <typename T, typename Complete>
errors::Error insertMany(mongo::Model& model, const context::Context& ctx, std::vector<T>& records,
                         Complete complete) {
  if (records.empty()) return {};
  const int64_t now = brimwell::model::codec::NowMillis();
  std::vector<mongo::Document> docs;
  docs.reserve(records.size());
  for (T& record : records) {
    complete(record, now);
    docs.push_back(ToDocument(record));
  }
  return model.InsertMany(ctx, docs);
}

}  // namespace brimwell::permission::repository
