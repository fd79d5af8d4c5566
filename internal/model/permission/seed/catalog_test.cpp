/*
 * Checks the built-in catalog and default roles against expected tables, and the decoder against
 * small documents written inline. The first two tests go through LoadCatalog and so depend on the
 * embedded JSON; the ParseCatalog tests supply their own text. An intended change to the catalog
 * or the roles therefore needs the matching table here changed too.
 */
#include "internal/model/permission/seed/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimwell::permission::seed {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds just the columns that differ between entries; type, status and description are checked in
// the loop with one expectation for the whole catalog.
struct Row {
  const char* name;
  const char* parent;
  const char* methods;
  const char* path;
};

// The whole catalog in document order.
const Row kCatalog[] = {
    {"member.info.management", "", "", ""},
    {"member.basic.info", "member.info.management", "", ""},
    {"member.info.select", "member.basic.info", "GET", "/api/v1/members/me"},
    {"member.info.update", "member.basic.info", "PATCH", "/api/v1/members/me"},
    {"member.info.select.plain_code", "member.info.select", "GET", "/api/v1/members/me"},
    {"member.admin.list", "member.info.management", "GET", "/api/v1/members"},
    {"member.admin.read", "member.info.management", "GET", "/api/v1/members/:uid"},
    {"member.admin.update", "member.info.management", "PATCH", "/api/v1/members/:uid"},
    {"member.admin.status", "member.info.management", "PATCH", "/api/v1/members/:uid/status"},
    {"permission.role.management", "", "", ""},
    {"permission.role.read", "permission.role.management", "GET", "/api/v1/permissions/roles"},
    {"permission.role.write", "permission.role.management", "POST|PUT|DELETE", "/api/v1/permissions/roles*"},
    {"permission.assign.write", "permission.role.management", "POST|DELETE", "/api/v1/permissions/users/*/roles*"},
    {"permission.mapping.write", "permission.role.management", "PUT|DELETE", "/api/v1/permissions/role-mappings*"},
    {"permission.policy.reload", "permission.role.management", "POST", "/api/v1/permissions/policy/reload"},
    {"tenant.management", "", "", ""},
    {"tenant.read", "tenant.management", "GET", "/api/v1/tenants*"},
    {"tenant.write", "tenant.management", "POST|PATCH|DELETE", "/api/v1/tenants*"},
    {"scim.management", "", "", ""},
    {"scim.users.read", "scim.management", "GET", "/scim/v2/Users*"},
    {"scim.users.write", "scim.management", "POST|PATCH|PUT|DELETE", "/scim/v2/Users*"},
    {"scim.groups.read", "scim.management", "GET", "/scim/v2/Groups*"},
    {"scim.groups.write", "scim.management", "POST|PATCH|PUT|DELETE", "/scim/v2/Groups*"},
    {"system.management", "", "", ""},
    {"system.audit.read", "system.management", "GET", "/api/v1/admin/audit-logs*"},
    {"system.health.read", "system.management", "GET", "/api/v1/health"},
};

TEST(LoadCatalog, HoldsTheCatalogInDocumentOrder) {
  auto entries = LoadCatalog();
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(entries->size(), std::size(kCatalog));
  for (size_t i = 0; i < std::size(kCatalog); ++i) {
    const CatalogEntry& got = (*entries)[i];
    const Row& want = kCatalog[i];
    // Adds the entry's name to a failure message, which would otherwise not tell which row went
    // wrong.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.Parent, want.parent);
    EXPECT_EQ(got.HTTPMethods, want.methods);
    EXPECT_EQ(got.HTTPPath, want.path);
    // The document spells the type out but leaves the status empty: defaults for empty text are
    // not filled in while decoding.
    EXPECT_EQ(got.Type, "backend_user");
    EXPECT_EQ(got.Status, "");
    EXPECT_FALSE(got.Description.empty());
  }
}

TEST(LoadCatalog, EveryCallDecodesItsOwnList) {
  auto first = LoadCatalog();
  auto second = LoadCatalog();
  ASSERT_TRUE(first.ok() && second.ok());
  // Shows that both lists start out equal, so a difference found later can come only from the
  // edits to the first.
  ASSERT_EQ(*first, *second);
  (*first)[0].Name = "changed";
  // One edit changes an element and this one the length, so shared elements and a shared list
  // would both show up.
  first->pop_back();
  EXPECT_EQ((*second)[0].Name, "member.info.management");
  EXPECT_EQ(second->size(), std::size(kCatalog));
}

TEST(ParseCatalog, AbsentKeysReadAsEmptyAndOthersAreIgnored) {
  // The number under "extra" would be refused under a known key, so this shows that unknown keys
  // are not type-checked. The bare {} shows that even a name is not required at this stage.
  auto entries = ParseCatalog(R"([{"name":"a.b","extra":7,"type":"frontend_user"}, {}])");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  CatalogEntry want;
  want.Name = "a.b";
  want.Type = "frontend_user";
  EXPECT_EQ((*entries)[0], want);
  EXPECT_EQ((*entries)[1], CatalogEntry{});
}

// An array without elements succeeds with no entries, whereas a document without any text fails,
// as the first case of the next test shows.
TEST(ParseCatalog, EmptyArrayIsAnEmptyCatalog) {
  auto entries = ParseCatalog("[]");
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

// Several cases put a good element before the bad one, so that an error result proves the good
// entry is not handed back alone. Their expected index is 1, as elements are counted from zero.
TEST(ParseCatalog, RejectsMalformedDocumentsWhole) {
  struct Case {
    const char* document;
    // A fragment is enough for syntax errors, whose remaining wording belongs to the JSON library.
    const char* reason;  // part of the wrapped decoder message
  };
  const Case cases[] = {
      {"", "parse error"},
      {R"([{"name":"a"},)", "parse error"},
      {R"({"name":"a"})", "want an array, got object"},
      {R"("text")", "want an array, got string"},
      {R"([{"name":"a"}, null])", "element 1: want an object, got null"},
      {R"([{"name":"a"}, ["b"]])", "element 1: want an object, got array"},
      {R"([{"name":"a"}, {"name":7}])", R"(element 1: key "name": want a string, got number)"},
      {R"([{"name":"a","http_path":null}])", R"(element 0: key "http_path": want a string, got null)"},
      {R"([{"name":"a","status":true}])", R"(element 0: key "status": want a string, got boolean)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto entries = ParseCatalog(c.document);
    ASSERT_FALSE(entries.ok());
    EXPECT_THAT(entries.error().Message(), StartsWith("permission seed: parse catalog: "));
    EXPECT_THAT(entries.error().Message(), HasSubstr(c.reason));
    // The decoder's error stays reachable behind the seed's prefix.
    ASSERT_TRUE(entries.error().Unwrap());
    // The reason must appear in the inner error as well as in the full message, which proves it
    // was wrapped and not just pasted into text.
    EXPECT_THAT(entries.error().Unwrap().Message(), HasSubstr(c.reason));
  }
}

TEST(DefaultSystemRoles, FiveRolesInCreationOrder) {
  struct Want {
    const char* key;
    const char* display;
    // Comparing the number of names catches an added or dropped permission, but not one swapped
    // for another; just the first role's list is compared name by name below.
    size_t names;
  };
  const Want want[] = {
      {"tenant_owner", "Tenant Owner", 3}, {"tenant_admin", "Tenant Admin", 9},
      {"member_manager", "Member Manager", 4}, {"member", "Member", 2}, {"viewer", "Viewer", 2},
  };
  const auto& roles = DefaultSystemRoles();
  ASSERT_EQ(roles.size(), std::size(want));
  for (size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(roles[i].Key, want[i].key);
    EXPECT_EQ(roles[i].DisplayName, want[i].display);
    EXPECT_EQ(roles[i].PermissionNames.size(), want[i].names) << want[i].key;
  }
  // In the table above these three names are categories, with no methods or path, so the owner
  // role is defined by whole branches and not by single leaves.
  EXPECT_EQ(roles[0].PermissionNames,
            (std::vector<std::string>{"member.info.management", "permission.role.management", "system.management"}));
}

}  // namespace
}  // namespace brimwell::permission::seed
