/*
 * Writes one tenant document, keyed by slug, and returns an id computed from that slug alone.
 * UpsertTenant connects, pings the server, reads the current document for its _id and creation
 * time, then replaces it or inserts a new one. The read must come before the write, since the
 * replacement carries over those two values. Each failing step returns an error naming what
 * failed.
 */
#include "tools/peers/tenant_seed.hpp"

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>

#include "internal/library/clock/clock.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/handle.hpp"
#include "internal/library/mongo/oid.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "internal/model/member/domain/entity/tenant.hpp"
#include "internal/model/member/repository/tenant_codec.hpp"

namespace brimwell::peers {
namespace {

// Used only when the connection string sets no such timeout itself.
constexpr int32_t kServerSelectionTimeoutMS = 5000;

using mongo::ClientHandle;
using mongo::CollectionHandle;
using mongo::CursorHandle;
using mongo::Document;
using mongo::UriHandle;

// host:port list of the connection string, for messages: the string itself may
// carry a password.
std::string Hosts(const mongoc_uri_t* uri) {
  std::string out;
  // The list belongs to `uri`. Two hosts come out as "a:27017,b:27018".
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    if (!out.empty()) out += ",";
    out += h->host_and_port;
  }
  return out;
}

// Creating a client opens no connection, so this command is the first contact: an unreachable
// server is reported here with its hosts, not as a failed find.
errors::Error Ping(mongoc_client_t* client, const std::string& hosts) {
  const Document cmd = Document::Adopt(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error;
  if (!mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, nullptr, &error)) {
    return format::Errorf("cannot reach MongoDB at %s: %s", hosts, error.message);
  }
  return {};
}

// The _id and create_at of the tenant's current document; a fresh id and 0
// when there is none.
struct Existing {
  objectid::ObjectID id = objectid::ObjectID::New();
  int64_t create_at = 0;
};

// Finding no document is not an error: the defaults of Existing are returned, which makes the
// later write an insert.
errors::Result<Existing> FindExisting(mongoc_collection_t* coll, const std::string& slug) {
  const Document filter = Document::Adopt(BCON_NEW("slug", BCON_UTF8(slug.c_str())));
  const Document opts = Document::Adopt(BCON_NEW("limit", BCON_INT64(1)));
  CursorHandle cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  Existing found;
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // The type is tested before the value is read; a value of another type leaves the default in
    // place.
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
      found.id = mongo::FromOID(*bson_iter_oid(&it));
    }
    // Accepts both 32-bit and 64-bit integers, and the read widens either to 64 bits.
    if (bson_iter_init_find(&it, doc, "create_at") && BSON_ITER_HOLDS_INT(&it)) {
      found.create_at = bson_iter_as_int64(&it);
    }
  }
  bson_error_t error;
  // The cursor gives no document both at the end and on failure; only this call tells the two
  // apart.
  if (mongoc_cursor_error(cursor.get(), &error)) return format::Errorf("find tenant: %s", error.message);
  return found;
}

}  // namespace

std::string TenantIDForSlug(std::string_view slug) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  // Unsigned, so that bytes above 127 are not sign-extended before the xor. The multiplication is
  // meant to wrap at 64 bits.
  for (unsigned char c : slug) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Exactly large enough: 3 characters of prefix, 12 digits and the terminator. Dropping the low
  // 16 bits leaves 48, which is 12 hexadecimal digits; with no bytes hashed, the starting value
  // cbf29ce484222325 would give tn_cbf29ce48422.
  char id[16];
  std::snprintf(id, sizeof id, "tn_%012llx", static_cast<unsigned long long>(h >> 16));
  return id;
}

errors::Result<std::string> UpsertTenant(const std::string& uri_text, const std::string& db,
                                         const TenantSeed& tenant) {
  bson_error_t error;
  UriHandle uri(mongoc_uri_new_with_error(uri_text.c_str(), &error));
  if (!uri) return format::Errorf("bad MongoDB connection string: %s", error.message);
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMS);
  }
  ClientHandle client(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!client) return format::Errorf("MongoDB client: %s", error.message);
  // The driver accepts the name only before the first connection, hence before the ping.
  mongoc_client_set_appname(client.get(), "brimwell-peers");
  if (auto err = Ping(client.get(), Hosts(uri.get()))) return err;

  CollectionHandle coll(mongoc_client_get_collection(client.get(), db.c_str(), member::domain::entity::Tenant::kCollection));
  auto existing = FindExisting(coll.get(), tenant.slug);
  if (!existing.ok()) return existing.error();
  // Read once, so that a new tenant gets equal create_at and update_at.
  const int64_t now = clock::NowMillis();
  member::domain::entity::Tenant record;
  // The _id is kept for an existing tenant: a document of another _id would
  // be refused.
  record.ID = existing->id;
  record.TenantID = TenantIDForSlug(tenant.slug);
  record.Slug = tenant.slug;
  record.Name = tenant.name;
  record.UIDPrefix = tenant.uid_prefix;
  record.Status = member::domain::enums::TenantStatus(tenant.status);
  // Zero stands for "no creation time found", so a document lacking one gets the current time.
  record.CreateAt = existing->create_at ? existing->create_at : now;
  record.UpdateAt = now;

  const Document filter = Document::Adopt(BCON_NEW("slug", BCON_UTF8(tenant.slug.c_str())));
  const Document doc = member::repository::ToDocument(record);
  const Document opts = Document::Adopt(BCON_NEW("upsert", BCON_BOOL(true)));
  if (!mongoc_collection_replace_one(coll.get(), filter.get(), doc.get(), opts.get(), nullptr, &error)) {
    return format::Errorf("upsert tenant %q: %s", tenant.slug, error.message);
  }
  return record.TenantID;
}

}  // namespace brimwell::peers
