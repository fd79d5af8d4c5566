#include "internal/model/permission/repository/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/library/mongo/document.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::Role;
using domain::entity::UserRole;

mongo::Document fromJSON(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                   &error);
  EXPECT_NE(doc, nullptr) << error.message << ": " << json;
  return mongo::Document::Adopt(doc ? doc : bson_new());
}

TEST(Codec, DecodesStoredRoleIgnoringUnknownKeys) {
  const mongo::Document doc = fromJSON(R"({
    "_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "tenant_id": "t1", "key": "viewer",
    "display_name": "Viewer", "status": "open", "is_system": true,
    "create_at": {"$numberLong": "1700000000000"}, "update_at": 1700000000001.0,
    "legacy": {"nested": [1, 2]}, "extra": "kept out"})");
  Role role;
  ASSERT_FALSE(FromDocument(doc.get(), &role));
  EXPECT_EQ(role.ID.Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(role.TenantID, "t1");
  EXPECT_EQ(role.Key, "viewer");
  EXPECT_EQ(role.DisplayName, "Viewer");
  EXPECT_EQ(role.CreatorUID, "");
  EXPECT_EQ(role.Status.String(), "open");
  EXPECT_TRUE(role.IsSystem);
  EXPECT_EQ(role.CreateAt, 1700000000000);
  EXPECT_EQ(role.UpdateAt, 1700000000001);  // a whole double, as other writers may store it
}

TEST(Codec, MissingAndNullKeysLeaveZeroValues) {
  UserRole ur;
  ASSERT_FALSE(FromDocument(fromJSON(R"({"uid": "u1", "role_id": null, "create_at": 12})").get(), &ur));
  EXPECT_TRUE(ur.ID.IsZero());
  EXPECT_EQ(ur.UID, "u1");
  EXPECT_EQ(ur.RoleID, "");
  EXPECT_TRUE(ur.Source.empty());
  EXPECT_EQ(ur.CreateAt, 12);  // int32
  EXPECT_EQ(ur.UpdateAt, 0);
}

TEST(Codec, WrongTypeIsAnErrorNamingTheKey) {
  struct Case {
    std::string json, key;
  };
  const std::vector<Case> cases = {
      {R"({"_id": "65a1b2c3d4e5f60718293a4b"})", "_id"},
      {R"({"key": 7})", "key"},
      {R"({"status": {"$oid": "65a1b2c3d4e5f60718293a4b"}})", "status"},
      {R"({"is_system": "true"})", "is_system"},
      {R"({"is_system": 1})", "is_system"},
      {R"({"create_at": "1700000000000"})", "create_at"},
      {R"({"update_at": 1.5})", "update_at"},
      {R"({"update_at": 1e300})", "update_at"},
      {R"({"tenant_id": ["t1"]})", "tenant_id"},
  };
  for (const Case& c : cases) {
    Role role;
    const errors::Error err = FromDocument(fromJSON(c.json).get(), &role);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message().rfind("permission: decode role: key \"" + c.key + "\"", 0), 0u) << err.Message();
  }
}

}  // namespace
}  // namespace brimwell::permission::repository
