/*
 * Reads a seeded database back as sorted text lines, and creates the empty collections a seed
 * writes into. The reader loads four collections whole into JSON, maps the ids of permissions and
 * roles to names, then writes one line per document with its references spelt through those maps.
 * Random ids therefore never reach a line unless a reference dangles, and two databases seeded
 * alike compare equal. Both entry points open their own client and report failure as text instead
 * of throwing it.
 */
#include "tests/faults/seeded_state.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace brimwell::fault_test {
namespace {

using json = nlohmann::ordered_json;

// Lets a unique_ptr own the client, so that early returns release it too. Handles taken from the
// client are destroyed by hand before it goes.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

// Every document of `collection` as relaxed extended JSON.
bool ReadAll(mongoc_client_t* client, const std::string& database, const char* collection, std::vector<json>* out,
             std::string* error) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, database.c_str(), collection);
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    char* text = bson_as_relaxed_extended_json(doc, nullptr);
    out->push_back(json::parse(text));
    bson_free(text);
  }
  // The cursor's next call returns false at the end and on failure alike, so only this check tells
  // a short read from a complete one. The message is copied before the cursor is destroyed.
  bson_error_t err;
  bool ok = !mongoc_cursor_error(cursor, &err);
  if (!ok) *error = std::string(collection) + ": " + err.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  return ok;
}

// Strings come back without quotes and other values as JSON, so true reads "true". An absent field
// stays distinct from an empty string.
std::string Text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return "<absent>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Extended JSON writes an object id as {"$oid": "<hex>"}; the bare hex is returned, which is the
// form a reference must be stored in to match.
std::string ID(const json& doc) {
  auto it = doc.find("_id");
  if (it != doc.end() && it->is_object() && it->contains("$oid")) return (*it)["$oid"].get<std::string>();
  return "<no object id>";
}

// The ordered JSON type keeps stored order: a document with _id, then name, gives "_id,name".
std::string Keys(const json& doc) {
  std::string keys;
  for (const auto& [k, v] : doc.items()) keys += (keys.empty() ? "" : ",") + k;
  return keys;
}

std::string NameOf(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? "<missing " + id + ">" : it->second;
}

}  // namespace

SeededState ReadSeededState(const std::string& uri, const std::string& database) {
  SeededState state;
  mongoc_init();
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  if (!client) {
    state.error = "bad connection string " + uri;
    return state;
  }
  std::vector<json> perms, roles, links, grants;
  // Stops at the first collection that fails, leaving its error set and all four lists empty.
  if (!ReadAll(client.get(), database, "permissions", &perms, &state.error) ||
      !ReadAll(client.get(), database, "roles", &roles, &state.error) ||
      !ReadAll(client.get(), database, "role_permissions", &links, &state.error) ||
      !ReadAll(client.get(), database, "user_roles", &grants, &state.error)) {
    return state;
  }

  // Both maps must be full before any line is written, since a permission may name a parent that
  // was read after it.
  std::map<std::string, std::string> permName, roleKey;
  for (const auto& p : perms) permName[ID(p)] = Text(p, "name");
  for (const auto& r : roles) roleKey[ID(r)] = Text(r, "key");

  for (const auto& p : perms) {
    // A root may store no parent or an empty one.
    std::string parent = p.contains("parent") && Text(p, "parent") != "" ? NameOf(permName, Text(p, "parent")) : "";
    state.permissions.push_back(Text(p, "name") + " parent=" + parent + " methods=" +
                                (p.contains("http_methods") ? Text(p, "http_methods") : "") + " path=" +
                                (p.contains("http_path") ? Text(p, "http_path") : "") + " status=" +
                                Text(p, "status") + " type=" + Text(p, "type") + " keys=" + Keys(p));
  }
  for (const auto& r : roles) {
    state.roles.push_back(Text(r, "tenant_id") + "/" + Text(r, "key") + " display=" + Text(r, "display_name") +
                          " status=" + Text(r, "status") + " system=" + Text(r, "is_system") + " keys=" + Keys(r));
  }
  for (const auto& l : links) {
    state.links.push_back(Text(l, "tenant_id") + "/" + NameOf(roleKey, Text(l, "role_id")) + " -> " +
                          NameOf(permName, Text(l, "permission_id")) + " keys=" + Keys(l));
  }
  for (const auto& g : grants) {
    state.grants.push_back(Text(g, "tenant_id") + "/" + Text(g, "uid") + " -> " +
                           NameOf(roleKey, Text(g, "role_id")) + " source=" + Text(g, "source") + " keys=" + Keys(g));
  }
  // An unsorted find promises no order, so equal contents could otherwise differ as lists.
  for (auto* list : {&state.permissions, &state.roles, &state.links, &state.grants}) {
    std::sort(list->begin(), list->end());
  }
  return state;
}

std::string CreateServiceCollections(const std::string& uri, const std::string& database) {
  mongoc_init();
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  if (!client) return "bad connection string " + uri;
  mongoc_database_t* db = mongoc_client_get_database(client.get(), database.c_str());
  std::string failure;
  for (const char* name : {"permissions", "roles", "role_permissions", "user_roles"}) {
    bson_error_t err;
    mongoc_collection_t* made = mongoc_database_create_collection(db, name, nullptr, &err);
    if (made == nullptr) {
      failure = std::string("create ") + name + ": " + err.message;
      break;
    }
    // Frees only the local handle; the collection stays on the server.
    mongoc_collection_destroy(made);
  }
  // Reached after a failed create too, since the loop breaks instead of returning; collections
  // made before the failure remain.
  mongoc_database_destroy(db);
  return failure;
}

}  // namespace brimwell::fault_test
