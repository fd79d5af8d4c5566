// Store requests that repositories of any domain share, over one collection
// model: a find-one or a find decoded into records, with the store's "no
// documents" turned into the caller's not-found value; a single insert with a
// duplicate key turned into the caller's duplicate value; and an ordered
// insert of completed records; a removal by ids. Each record type brings its own codec
// functions (see table.hpp for the one-table way to write them).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/model.hpp"
#include "internal/library/mongo/record/codec.hpp"

namespace brimwell::mongo::record {

template <typename T>
using DecodeFunc = errors::Error (*)(const bson_t* doc, T* out);
template <typename T>
using EncodeFunc = mongo::Document (*)(const T& record);

// The first document matching `filter` as a T; `notFound` when none matches.
template <typename T>
errors::Result<T> FindOne(mongo::Model& model, const context::Context& ctx, const mongo::Document& filter,
                          const errors::Error& notFound, DecodeFunc<T> decode) {
  mongo::Document found;
  if (errors::Error err = model.FindOne(ctx, filter, &found)) {
    if (errors::Is(err, mongo::ErrNotFound)) return notFound;
    return err;
  }
  T record;
  if (errors::Error err = decode(found.get(), &record)) return err;
  return record;
}

// Every document matching `filter` as a T, in the order of `sort` when given.
template <typename T>
errors::Result<std::vector<T>> FindMany(mongo::Model& model, const context::Context& ctx,
                                        const mongo::Document& filter, const mongo::Document* sort,
                                        DecodeFunc<T> decode) {
  std::vector<mongo::Document> docs;
  if (errors::Error err = model.Find(ctx, filter, sort, &docs)) return err;
  std::vector<T> records(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (errors::Error err = decode(docs[i].get(), &records[i])) return err;
  }
  return records;
}

// Inserts `doc`, logged as `rendered`; `duplicate` when the store reports a
// duplicate key.
inline errors::Error InsertOne(mongo::Model& model, const context::Context& ctx, const mongo::Document& doc,
                               const nlohmann::json& rendered, const errors::Error& duplicate) {
  errors::Error err = model.InsertOne(ctx, doc, rendered);
  if (err && mongo::IsDuplicateKey(err)) return duplicate;
  return err;
}

// Inserts `records` in order, each first completed in place by
// complete(record, now) with one `now` for the whole call; the store stops at
// the first rejected record. An empty list sends nothing.
template <typename T, typename Complete>
errors::Error InsertMany(mongo::Model& model, const context::Context& ctx, std::vector<T>& records,
                         Complete complete, EncodeFunc<T> encode) {
  if (records.empty()) return {};
  const int64_t now = NowMillis();
  std::vector<mongo::Document> docs;
  docs.reserve(records.size());
  for (T& record : records) {
    complete(record, now);
    docs.push_back(encode(record));
  }
  return model.InsertMany(ctx, docs);
}

// Removes the documents whose "_id" is among `ids` (hex texts; a text that is
// not an object id matches nothing) with one request; the number removed.
// Nothing is sent when no id is an object id.
inline errors::Result<int64_t> DeleteByIDs(mongo::Model& model, const context::Context& ctx,
                                           const std::vector<std::string>& ids) {
  const std::vector<objectid::ObjectID> oids = ParseIDs(ids);
  if (oids.empty()) return int64_t{0};
  mongo::Document filter;
  AppendIDIn(filter.get(), "_id", oids);
  return model.DeleteMany(ctx, filter);
}

}  // namespace brimwell::mongo::record
