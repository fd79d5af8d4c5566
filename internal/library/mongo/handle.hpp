// Owners of the driver's and libbson's objects.
//
// Every object the store layer obtains from the driver is held by one owner
// from the moment it exists: a Handle for the driver's objects and for memory
// from bson_malloc, a Document (document.hpp) for a BSON document on the
// heap, a StackDocument for one in a local variable (a reply the driver fills
// in place, a command built on the stack). None can be copied; Handle and
// Document can be moved. Each frees its object exactly once, with the function
// its library names for it.
//
// bson_t has its own owners because the compilers refuse it as a template
// argument without a warning (its declared alignment would be dropped).
#pragma once

#include <mongoc/mongoc.h>

#include "internal/library/owner/owner.hpp"

namespace brimwell::mongo {

template <typename T, auto Free>
using Handle = owner::Owner<T, Free>;

// Text libbson or the driver allocated (bson_as_*_json, index names).
using BsonText = Handle<char, bson_free>;
// Other memory from bson_malloc.
using BsonMemory = Handle<void, bson_free>;
using UriHandle = Handle<mongoc_uri_t, mongoc_uri_destroy>;
using ClientHandle = Handle<mongoc_client_t, mongoc_client_destroy>;
using DatabaseHandle = Handle<mongoc_database_t, mongoc_database_destroy>;
using CollectionHandle = Handle<mongoc_collection_t, mongoc_collection_destroy>;
using CursorHandle = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;
using ReadPrefsHandle = Handle<mongoc_read_prefs_t, mongoc_read_prefs_destroy>;
using FindAndModifyOptsHandle = Handle<mongoc_find_and_modify_opts_t, mongoc_find_and_modify_opts_destroy>;
using ClientPoolHandle = Handle<mongoc_client_pool_t, mongoc_client_pool_destroy>;
using ServerDescriptionHandle = Handle<mongoc_server_description_t, mongoc_server_description_destroy>;

// A bson_t in a local variable, empty until filled. A driver call that takes
// it as its reply initialises it afresh, which is allowed for an empty one.
// It cannot be moved: its inline storage is part of the object.
class StackDocument {
 public:
  StackDocument() = default;
  StackDocument(const StackDocument&) = delete;
  StackDocument& operator=(const StackDocument&) = delete;
  ~StackDocument() { bson_destroy(&doc_); }

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_ = BSON_INITIALIZER;
};

}  // namespace brimwell::mongo
