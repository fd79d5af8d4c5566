// brimwell-store-summary: a short account of what a seeding run left in the
// store, for the local-stack script. Read-only.
//
//   brimwell-store-summary URI DATABASE TENANT_ID UID
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <string>

#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/handle.hpp"

namespace {

using brimwell::mongo::ClientHandle;
using brimwell::mongo::CollectionHandle;
using brimwell::mongo::CursorHandle;
using brimwell::mongo::DatabaseHandle;
using brimwell::mongo::Document;
using brimwell::mongo::UriHandle;

// Gives -1 when the count fails, after printing the reason to standard error; the summary then
// shows -1 on that line and carries on.
int64_t Count(mongoc_database_t* db, const char* collection, const Document& filter) {
  CollectionHandle coll(mongoc_database_get_collection(db, collection));
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr, nullptr, &error);
  if (n < 0) std::fprintf(stderr, "count %s: %s\n", collection, error.message);
  return n;
}

// The keys of the tenant's roles, in key order, joined by ", ".
std::string RoleKeys(mongoc_database_t* db, const char* tenant_id) {
  CollectionHandle coll(mongoc_database_get_collection(db, "roles"));
  const Document filter = Document::Adopt(BCON_NEW("tenant_id", BCON_UTF8(tenant_id)));
  const Document opts = Document::Adopt(BCON_NEW("sort", "{", "key", BCON_INT32(1), "}"));
  CursorHandle cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::string keys;
  const bson_t* doc;
  // The driver owns `doc` and may reuse it on the next step, so the key is copied into `keys`
  // within the loop.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // A role without a string key is skipped, so the list can be shorter than the count printed
    // beside it.
    if (bson_iter_init_find(&it, doc, "key") && BSON_ITER_HOLDS_UTF8(&it)) {
      if (!keys.empty()) keys += ", ";
      keys += bson_iter_utf8(&it, nullptr);
    }
  }
  return keys;
}

// Prints the summary; the exit status.
int Summarize(const char* uri_text, const char* database, const char* tenant, const char* uid) {
  bson_error_t error;
  UriHandle uri(mongoc_uri_new_with_error(uri_text, &error));
  if (!uri) {
    std::fprintf(stderr, "bad URI: %s\n", error.message);
    return 2;
  }
  // Declared before the database handle, so that it is destroyed after it: a database must not
  // outlive its client.
  ClientHandle client(mongoc_client_new_from_uri(uri.get()));
  DatabaseHandle db(mongoc_client_get_database(client.get(), database));

  // An empty filter matches every document, so permissions are counted across the whole
  // collection, not per tenant.
  const Document all;
  // The null in $nin also rules out documents that have no parent field, because a missing field
  // matches null.
  const Document linked = Document::Adopt(BCON_NEW("parent", "{", "$nin", "[", BCON_UTF8(""), BCON_NULL, "]", "}"));
  const Document by_tenant = Document::Adopt(BCON_NEW("tenant_id", BCON_UTF8(tenant)));
  // Both fields must match: the same uid under another tenant is not counted.
  const Document by_user = Document::Adopt(BCON_NEW("tenant_id", BCON_UTF8(tenant), "uid", BCON_UTF8(uid)));

  std::printf("store summary, database %s:\n", database);
  // The casts fit %lld, since int64_t is plain long on some platforms.
  std::printf("  permissions:       %lld (%lld linked to a parent)\n", (long long)Count(db.get(), "permissions", all),
              (long long)Count(db.get(), "permissions", linked));
  // The number and the key list come from two separate queries, so a write between them can make
  // them differ.
  std::printf("  roles:             %lld for tenant %s (%s)\n", (long long)Count(db.get(), "roles", by_tenant),
              tenant, RoleKeys(db.get(), tenant).c_str());
  std::printf("  role_permissions:  %lld for tenant %s\n",
              (long long)Count(db.get(), "role_permissions", by_tenant), tenant);
  std::printf("  user_roles:        %lld for uid %s\n", (long long)Count(db.get(), "user_roles", by_user), uid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] counts too, so four arguments make five. A wrong number exits with 2, as a bad URI
  // does.
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URI DATABASE TENANT_ID UID\n", argv[0]);
    return 2;
  }
  // Must run before any other driver call.
  mongoc_init();
  // The driver's own warnings (a server without sessions, say) are no news here.
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  // The handles are locals of Summarize, so they are all released before mongoc_cleanup() shuts
  // the driver down. Creating them here in main would let them outlive it.
  int status = Summarize(argv[1], argv[2], argv[3], argv[4]);
  mongoc_cleanup();
  return status;
}
