#include "internal/command/store_phase/store_rights.hpp"

#include <algorithm>
#include <set>

#include "internal/command/store_phase/seed_lock.hpp"
#include "internal/command/store_phase/store_phase.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/mongo/server_error.hpp"

namespace brimwell::cmd {
namespace {

const std::vector<std::string> kWriteActions = {"find", "insert", "update", "remove"};
constexpr int32_t kCommandNotFound = 59;
constexpr const char* kNotListed = "the server does not list the login's privileges: rights not checked";

bool covers(const mongo::Privilege& p, const std::string& database, const std::string& collection) {
  if (p.anyResource) return true;
  if (p.cluster) return false;
  return (p.db.empty() || p.db == database) && (p.collection.empty() || p.collection == collection);
}

std::string joined(const std::vector<std::string>& words, std::string_view between) {
  std::string out;
  for (const std::string& w : words) out.append(out.empty() ? "" : between).append(w);
  return out;
}

std::string users(const mongo::LoginPrivileges& login) { return joined(login.users, ", "); }

}  // namespace

std::vector<CollectionRights> fullRunRights(bool lookUpTenant) {
  std::vector<CollectionRights> needs;
  if (lookUpTenant) needs.push_back({"tenants", {"find"}});
  for (const std::string& collection : kStorePhaseCollections) needs.push_back({collection, kWriteActions});
  needs.push_back({kSeedLockCollection, kWriteActions});
  return needs;
}

std::vector<std::string> missingRights(const mongo::LoginPrivileges& login, const std::string& database,
                                       const std::vector<CollectionRights>& needs) {
  std::vector<std::string> missing;
  for (const CollectionRights& need : needs) {
    std::set<std::string> held;
    for (const mongo::Privilege& p : login.privileges) {
      if (covers(p, database, need.collection)) held.insert(p.actions.begin(), p.actions.end());
    }
    std::vector<std::string> lacking;
    for (const std::string& action : need.actions) {
      if (held.count(action) == 0) lacking.push_back(action);
    }
    if (!lacking.empty()) missing.push_back(need.collection + ": " + joined(lacking, ", "));
  }
  return missing;
}

errors::Result<std::string> checkRights(const context::Context& ctx, const mongo::Conf& conf,
                                        const std::vector<CollectionRights>& needs) {
  auto login = mongo::ReadPrivileges(ctx, &conf);
  if (!login.ok()) {
    // A server without the command can say nothing of the rights; any other failure is the store's.
    const mongo::StoreError* store = errors::As<mongo::StoreError>(login.error());
    if (store != nullptr && store->Command && store->Command->Code == kCommandNotFound) return std::string(kNotListed);
    return login.error();
  }
  if (login->users.empty()) return std::string("no login: the server decides the rights");
  if (!login->listed) return std::string(kNotListed);
  const std::vector<std::string> missing = missingRights(*login, conf.Database, needs);
  if (!missing.empty()) return format::Errorf("the login %s may not: %s", users(*login), joined(missing, "; "));
  return format::Sprintf("login %s holds the rights a run needs on its %d collections", users(*login), needs.size());
}

}  // namespace brimwell::cmd
