// The index migrations of the four permission repositories, run on an empty
// database: the indexes each declares, with their uniqueness.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/repository.hpp"
#include "internal/model/permission/repository/permission_mongo.hpp"
#include "internal/model/permission/repository/role_mongo.hpp"
#include "internal/model/permission/repository/role_permission_mongo.hpp"
#include "internal/model/permission/repository/user_role_mongo.hpp"

namespace brimwell::permission::repository {
namespace {

using Indexes = std::vector<std::pair<std::string, bool>>;

// Runs each migration through its repository and then reads the result back from the database
// itself, so the check doesn't depend on what the repository reports.
class IndexMigrationTest : public repotest::RepositoryTest {
 protected:
  // Returns name and uniqueness pairs in sorted order. The "_id_" index is left out because the
  // server creates it for every ordinary collection and no migration declares it.
  Indexes indexes(const std::string& collection) {
    Indexes out;
    for (const auto& [name, definition] : db().Indexes(collection)) {
      // Uniqueness is found by searching the definition's JSON text, so the match depends on the
      // exact spacing around the colon.
      if (name != "_id_") out.emplace_back(name, definition.find(R"("unique" : true)") != std::string::npos);
    }
    std::sort(out.begin(), out.end());  // servers differ in the order they list them
    return out;
  }
};

TEST_F(IndexMigrationTest, CreatesTheDeclaredIndexes) {
  struct Case {
    std::string collection;
    std::function<errors::Error()> migrate;
    Indexes want;
  };
  // The factories return the interface, so each case casts to the concrete class to reach its
  // migration; a wrong type would throw. The temporary shared_ptr lives until the call returns,
  // which keeps the reference valid.
  const std::vector<Case> cases = {
      {"permissions",
       [&] { return dynamic_cast<permissionRepository&>(*NewPermissionRepository({&conf})).Index20260521001UP(ctx); },
       {{"name_1", true}, {"parent_1", false}, {"status_1", false}, {"type_1", false}}},
      {"roles", [&] { return dynamic_cast<roleRepository&>(*NewRoleRepository({&conf})).Index20260521001UP(ctx); },
       {{"tenant_id_1_key_1", true}, {"tenant_id_1_is_system_1", false}}},
      {"role_permissions",
       [&] {
         return dynamic_cast<rolePermissionRepository&>(*NewRolePermissionRepository({&conf})).Index20260521001UP(ctx);
       },
       {{"tenant_id_1_role_id_1_permission_id_1", true}, {"tenant_id_1_permission_id_1", false}}},
      {"user_roles",
       [&] { return dynamic_cast<userRoleRepository&>(*NewUserRoleRepository({&conf})).Index20260521001UP(ctx); },
       {{"tenant_id_1_uid_1_role_id_1", true}, {"tenant_id_1_role_id_1", false}, {"tenant_id_1_uid_1_source_1", false}}},
  };
  for (const Case& c : cases) {
    const errors::Error err = c.migrate();
    EXPECT_FALSE(err) << c.collection << ": " << err.Message();
    // The case is const and lists its indexes in no sorted order, so a copy is sorted. For roles,
    // "tenant_id_1_is_system_1" moves ahead of "tenant_id_1_key_1".
    Indexes want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(indexes(c.collection), want) << c.collection;
    // This run opens a new repository handle, so success can't come from state kept by the first
    // one.
    EXPECT_FALSE(c.migrate()) << c.collection << ": a second run finds them in place";
  }
}

}  // namespace
}  // namespace brimwell::permission::repository
