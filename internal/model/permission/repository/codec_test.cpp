/*
 * Pins the stored and logged forms of the permission records and how tolerant decoding is. The
 * first tests feed hand-written JSON to FromDocument to show which departures are accepted and
 * which are errors. The later ones send built records through expectForms, which compares both
 * texts exactly and then decodes the stored form back to an equal record. A change to a column's
 * key, order or write rule shows up here as a text difference.
 */
#include "internal/model/permission/repository/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/library/mongo/document.hpp"
#include "tests/support/store.hpp"

namespace brimwell::permission::repository {
namespace {

using domain::entity::Permission;
using domain::entity::Role;
using domain::entity::RolePermission;
using domain::entity::UserRole;
namespace enums = domain::enums;
using testsupport::CanonicalJSON;
using testsupport::FromJSON;

TEST(Codec, DecodesStoredRoleIgnoringUnknownKeys) {
  // The two times use different BSON types on purpose: an int64 and a double with no fraction,
  // both of which must land in the integer fields. "creator_uid" is absent, so the field keeps its
  // empty default, and the nested "legacy" value must not disturb the keys around it.
  const mongo::Document doc = FromJSON(R"({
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
  // "role_id" is an explicit null and must act like a missing key, not like a wrong type. The
  // temporary document lives until the end of the full expression, so the pointer from get() is
  // valid throughout the decode.
  ASSERT_FALSE(FromDocument(FromJSON(R"({"uid": "u1", "role_id": null, "create_at": 12})").get(), &ur));
  EXPECT_TRUE(ur.ID.IsZero());
  EXPECT_EQ(ur.UID, "u1");
  EXPECT_EQ(ur.RoleID, "");
  EXPECT_TRUE(ur.Source.empty());
  EXPECT_EQ(ur.CreateAt, 12);  // int32
  EXPECT_EQ(ur.UpdateAt, 0);
}

// Each case holds a single bad key, so the key named in the error can only be that one.
TEST(Codec, WrongTypeIsAnErrorNamingTheKey) {
  struct Case {
    std::string json, key;
  };
  // Nothing is coerced: a hex text is no object id, and neither the text "true" nor the number 1
  // is a boolean. A double is accepted as a time only when it is whole and fits: 1.5 has a
  // fraction, and 1e300 is far beyond the int64 range of about 9.2e18.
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
    // A fresh record per case keeps values from an earlier decode out of the next one.
    Role role;
    const errors::Error err = FromDocument(FromJSON(c.json).get(), &role);
    ASSERT_TRUE(err) << c.json;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the message, which describes the bad value, stays free to change.
    EXPECT_EQ(err.Message().rfind("permission: decode role: key \"" + c.key + "\"", 0), 0u) << err.Message();
  }
}

// The parse result is dereferenced unchecked, so pass only well-formed ids of 24 hex digits.
objectid::ObjectID id(const char* hex) { return *objectid::ObjectID::FromHex(hex); }

// The stored form (keys, order and types), the logged form, and a decode of
// the stored form that gives the record back.
template <typename Record>
void expectForms(const Record& record, const std::string& stored, const std::string& logged) {
  // Both comparisons are of whole texts, so an extra key, a missing key or a changed order fails
  // as surely as a wrong value.
  const mongo::Document doc = ToDocument(record);
  EXPECT_EQ(CanonicalJSON(doc), stored);
  EXPECT_EQ(ToLogJSON(record).dump(), logged);
  Record back;
  // Decoding starts from a default record, which is what lets keys left out of the stored form
  // come back as zero values and still compare equal.
  ASSERT_FALSE(FromDocument(doc.get(), &back));
  EXPECT_EQ(back, record);
}

// Creation and update times differ (1 and 2), so swapping the two columns would be noticed. The
// initializers follow the declaration order of the entity's fields.
TEST(Codec, PermissionForms) {
  Permission full{id("65a1b2c3d4e5f60718293a4b"), "65a1b2c3d4e5f60718293a4c", "tenant.role.read", "GET",
                  "/v1/roles", enums::Status("open"), enums::PermissionType("backend_user"), 1, 2};
  expectForms(full,
              R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "parent" : "65a1b2c3d4e5f60718293a4c", )"
              R"("name" : "tenant.role.read", "http_methods" : "GET", "http_path" : "/v1/roles", "status" : "open", )"
              R"("type" : "backend_user", "create_at" : { "$numberLong" : "1" }, "update_at" : { "$numberLong" : "2" } })",
              R"({"CreateAt":1,"HTTPMethods":"GET","HTTPPath":"/v1/roles","ID":"65a1b2c3d4e5f60718293a4b",)"
              R"("Name":"tenant.role.read","Parent":"65a1b2c3d4e5f60718293a4c","Status":"open","Type":"backend_user",)"
              R"("UpdateAt":2})");
  // With only a name set, the id, parent, methods and path vanish from the stored form, while
  // status, type and both times stay as "" and 0. The log form still shows all nine fields.
  Permission sparse;
  sparse.Name = "tenant";
  expectForms(sparse,
              R"({ "name" : "tenant", "status" : "", "type" : "", "create_at" : { "$numberLong" : "0" }, )"
              R"("update_at" : { "$numberLong" : "0" } })",
              R"({"CreateAt":0,"HTTPMethods":"","HTTPPath":"","ID":"000000000000000000000000","Name":"tenant",)"
              R"("Parent":"","Status":"","Type":"","UpdateAt":0})");
}

// Covers both sides of the creator rule: a role with a creator stores the key, and one without
// leaves it out. It also shows "is_system" written as false.
TEST(Codec, RoleForms) {
  Role byUser{id("65a1b2c3d4e5f60718293a4b"), "t1", "viewer", "Viewer", "u1", enums::Status("open"), false, 3, 4};
  expectForms(byUser,
              R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "tenant_id" : "t1", "key" : "viewer", )"
              R"("display_name" : "Viewer", "creator_uid" : "u1", "status" : "open", "is_system" : false, )"
              R"("create_at" : { "$numberLong" : "3" }, "update_at" : { "$numberLong" : "4" } })",
              R"({"CreateAt":3,"CreatorUID":"u1","DisplayName":"Viewer","ID":"65a1b2c3d4e5f60718293a4b",)"
              R"("IsSystem":false,"Key":"viewer","Status":"open","TenantID":"t1","UpdateAt":4})");
  // The empty braces give a zero id, so "_id" is absent from the stored text yet logged as 24
  // zeros.
  Role bySystem{{}, "t1", "tenant_admin", "Tenant admin", "", enums::Status("open"), true, 5, 5};
  expectForms(bySystem,
              R"({ "tenant_id" : "t1", "key" : "tenant_admin", "display_name" : "Tenant admin", "status" : "open", )"
              R"("is_system" : true, "create_at" : { "$numberLong" : "5" }, "update_at" : { "$numberLong" : "5" } })",
              R"({"CreateAt":5,"CreatorUID":"","DisplayName":"Tenant admin","ID":"000000000000000000000000",)"
              R"("IsSystem":true,"Key":"tenant_admin","Status":"open","TenantID":"t1","UpdateAt":5})");
}

// The two link records refer to others by hex text: "role_id" and "permission_id" are stored as
// strings, and only "_id" uses the $oid form.
TEST(Codec, LinkForms) {
  RolePermission rp{id("65a1b2c3d4e5f60718293a4b"), "t1", "65a1b2c3d4e5f60718293a4c", "65a1b2c3d4e5f60718293a4d", 6,
                    7};
  expectForms(rp,
              R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "tenant_id" : "t1", )"
              R"("role_id" : "65a1b2c3d4e5f60718293a4c", "permission_id" : "65a1b2c3d4e5f60718293a4d", )"
              R"("create_at" : { "$numberLong" : "6" }, "update_at" : { "$numberLong" : "7" } })",
              R"({"CreateAt":6,"ID":"65a1b2c3d4e5f60718293a4b","PermissionID":"65a1b2c3d4e5f60718293a4d",)"
              R"("RoleID":"65a1b2c3d4e5f60718293a4c","TenantID":"t1","UpdateAt":7})");
  // The uid is free text and not an object id, so it must pass through unchanged. The source is
  // stored as its text.
  UserRole ur{{}, "t1", "k610000000", "65a1b2c3d4e5f60718293a4c", enums::RoleSource("manual"), 8, 9};
  expectForms(ur,
              R"({ "tenant_id" : "t1", "uid" : "k610000000", "role_id" : "65a1b2c3d4e5f60718293a4c", )"
              R"("source" : "manual", "create_at" : { "$numberLong" : "8" }, "update_at" : { "$numberLong" : "9" } })",
              R"({"CreateAt":8,"ID":"000000000000000000000000","RoleID":"65a1b2c3d4e5f60718293a4c",)"
              R"("Source":"manual","TenantID":"t1","UID":"k610000000","UpdateAt":9})");
}

}  // namespace
}  // namespace brimwell::permission::repository
