// brimwell-store-summary: a short account of what a seeding run left in the
// store, for the local-stack script. Read-only.
//
//   brimwell-store-summary URI DATABASE TENANT_ID UID
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <string>

namespace {

int64_t Count(mongoc_database_t* db, const char* collection, const bson_t* filter) {
  mongoc_collection_t* coll = mongoc_database_get_collection(db, collection);
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &error);
  if (n < 0) std::fprintf(stderr, "count %s: %s\n", collection, error.message);
  mongoc_collection_destroy(coll);
  return n;
}

// The keys of the tenant's roles, in key order, joined by ", ".
std::string RoleKeys(mongoc_database_t* db, const char* tenant_id) {
  mongoc_collection_t* coll = mongoc_database_get_collection(db, "roles");
  bson_t* filter = BCON_NEW("tenant_id", BCON_UTF8(tenant_id));
  bson_t* opts = BCON_NEW("sort", "{", "key", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  std::string keys;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "key") && BSON_ITER_HOLDS_UTF8(&it)) {
      if (!keys.empty()) keys += ", ";
      keys += bson_iter_utf8(&it, nullptr);
    }
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URI DATABASE TENANT_ID UID\n", argv[0]);
    return 2;
  }
  const char* tenant = argv[3];
  const char* uid = argv[4];
  mongoc_init();
  // The driver's own warnings (a server without sessions, say) are no news here.
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(argv[1], &error);
  if (uri == nullptr) {
    std::fprintf(stderr, "bad URI: %s\n", error.message);
    return 2;
  }
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_database_t* db = mongoc_client_get_database(client, argv[2]);

  bson_t* all = bson_new();
  bson_t* linked = BCON_NEW("parent", "{", "$nin", "[", BCON_UTF8(""), BCON_NULL, "]", "}");
  bson_t* by_tenant = BCON_NEW("tenant_id", BCON_UTF8(tenant));
  bson_t* by_user = BCON_NEW("tenant_id", BCON_UTF8(tenant), "uid", BCON_UTF8(uid));

  std::printf("store summary, database %s:\n", argv[2]);
  std::printf("  permissions:       %lld (%lld linked to a parent)\n", (long long)Count(db, "permissions", all),
              (long long)Count(db, "permissions", linked));
  std::printf("  roles:             %lld for tenant %s (%s)\n", (long long)Count(db, "roles", by_tenant), tenant,
              RoleKeys(db, tenant).c_str());
  std::printf("  role_permissions:  %lld for tenant %s\n", (long long)Count(db, "role_permissions", by_tenant),
              tenant);
  std::printf("  user_roles:        %lld for uid %s\n", (long long)Count(db, "user_roles", by_user), uid);

  bson_destroy(by_user);
  bson_destroy(by_tenant);
  bson_destroy(linked);
  bson_destroy(all);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
