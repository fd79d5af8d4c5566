#include "internal/library/mongo/write_command.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/oid.hpp"
#include "internal/library/mongo/server_error.hpp"

namespace brimwell::mongo {
namespace {

// The message of the first entry of the array `key` in `reply`, if any.
bool firstErrorMessage(const bson_t* reply, const char* key, std::string* message) {
  bson_iter_t it;
  bson_iter_t entry;
  if (!bson_iter_init_find(&it, reply, key)) return false;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    // writeConcernError: one document.
    bson_iter_t inner;
    if (bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "errmsg") && BSON_ITER_HOLDS_UTF8(&inner)) {
      *message = bson_iter_utf8(&inner, nullptr);
    }
    return true;
  }
  if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &entry) || !bson_iter_next(&entry)) return false;
  bson_iter_t inner;
  if (BSON_ITER_HOLDS_DOCUMENT(&entry) && bson_iter_recurse(&entry, &inner) && bson_iter_find(&inner, "errmsg") &&
      BSON_ITER_HOLDS_UTF8(&inner)) {
    *message = bson_iter_utf8(&inner, nullptr);
  }
  return true;
}

}  // namespace

int64_t ServerLimitMs(context::Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - context::Clock::now()).count();
  return left < 1 ? 1 : left;
}

errors::Result<WriteCounts> RunWriteCommand(mongoc_collection_t* coll, const char* verb, const char* listKey,
                                            const bson_t* const* statements, size_t count,
                                            context::Clock::time_point deadline) {
  StackDocument command;
  BSON_APPEND_UTF8(command.get(), verb, mongoc_collection_get_name(coll));
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(command.get(), listKey, &list);
  for (size_t i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    bson_append_document(&list, index.c_str(), static_cast<int>(index.size()), statements[i]);
  }
  bson_append_array_end(command.get(), &list);
  BSON_APPEND_BOOL(command.get(), "ordered", true);
  BSON_APPEND_INT64(command.get(), "maxTimeMS", ServerLimitMs(deadline));

  StackDocument reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll, command.get(), nullptr, reply.get(), &error)) {
    return FromDriver(error, reply.get());
  }
  std::string message;
  if (firstErrorMessage(reply.get(), "writeErrors", &message) ||
      firstErrorMessage(reply.get(), "writeConcernError", &message)) {
    bson_error_t failed{};
    failed.domain = MONGOC_ERROR_SERVER;
    bson_strncpy(failed.message, message.empty() ? "mongo: write failed" : message.c_str(), sizeof failed.message);
    return FromDriver(failed, reply.get());
  }
  WriteCounts counts;
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "n") && BSON_ITER_HOLDS_NUMBER(&it)) counts.n = bson_iter_as_int64(&it);
  bson_iter_t entry;
  if (bson_iter_init_find(&it, reply.get(), "upserted") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &entry)) {
    while (bson_iter_next(&entry)) {
      ++counts.upserted;
      bson_iter_t field;
      if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !bson_iter_recurse(&entry, &field)) continue;
      BulkUpdateResult::Created created;
      while (bson_iter_next(&field)) {
        const std::string_view key = bson_iter_key(&field);
        if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) {
          created.Index = static_cast<size_t>(bson_iter_as_int64(&field));
        } else if (key == "_id" && BSON_ITER_HOLDS_OID(&field)) {
          created.ID = FromOID(*bson_iter_oid(&field));
        }
      }
      counts.created.push_back(created);
    }
  }
  return counts;
}

}  // namespace brimwell::mongo
