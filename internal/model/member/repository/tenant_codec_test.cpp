/*
 * Checks the tenant codec by comparing exact text for the stored and logged forms, then decoding
 * the stored form back into an equal tenant. A separate test feeds it a value of the wrong type
 * and checks the error message.
 */
#include "internal/model/member/repository/tenant_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/store.hpp"

namespace brimwell::member::repository {
namespace {

using domain::entity::Tenant;

// The stored form (keys, order and types), the logged form, and a decode of
// the stored form that gives the tenant back; "org_id" only when set.
TEST(TenantCodec, Forms) {
  struct Case {
    Tenant tenant;
    std::string stored, logged;
  };
  // One tenant with each field set and one nearly empty. The second shows where the forms differ:
  // "_id" and "org_id" vanish from the document, while the log keeps nine keys and prints the zero
  // id as 24 zeros.
  const Case cases[] = {
      {{*objectid::ObjectID::FromHex("65a1b2c3d4e5f60718293a4b"), "tid-1", "k6-tenant", "k6 tenant", "k6",
        domain::enums::TenantStatus("active"), "org-1", 1, 2},
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "tenant_id" : "tid-1", "slug" : "k6-tenant", )"
       R"("name" : "k6 tenant", "uid_prefix" : "k6", "status" : "active", "org_id" : "org-1", )"
       R"("create_at" : { "$numberLong" : "1" }, "update_at" : { "$numberLong" : "2" } })",
       R"({"CreateAt":1,"ID":"65a1b2c3d4e5f60718293a4b","Name":"k6 tenant","OrgID":"org-1","Slug":"k6-tenant",)"
       R"("Status":"active","TenantID":"tid-1","UIDPrefix":"k6","UpdateAt":2})"},
      {{{}, "tid-2", "s", "", "", {}, "", 0, 0},
       R"({ "tenant_id" : "tid-2", "slug" : "s", "name" : "", "uid_prefix" : "", "status" : "", )"
       R"("create_at" : { "$numberLong" : "0" }, "update_at" : { "$numberLong" : "0" } })",
       R"({"CreateAt":0,"ID":"000000000000000000000000","Name":"","OrgID":"","Slug":"s","Status":"",)"
       R"("TenantID":"tid-2","UIDPrefix":"","UpdateAt":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant.TenantID);
    const mongo::Document doc = ToDocument(c.tenant);
    EXPECT_EQ(testsupport::CanonicalJSON(doc), c.stored);
    // Log keys come out in alphabetical order, not table order, because nlohmann::json sorts
    // object keys.
    EXPECT_EQ(ToLogJSON(c.tenant).dump(), c.logged);
    // Starts fresh because keys left out of the document leave their fields untouched; leftovers
    // from an earlier case would break the comparison.
    Tenant back;
    ASSERT_FALSE(FromDocument(doc.get(), &back));
    EXPECT_EQ(back, c.tenant);
  }
}

TEST(TenantCodec, WrongTypeIsAnErrorNamingTheKey) {
  const mongo::Document doc = mongo::Document::Adopt(BCON_NEW("slug", BCON_INT32(7)));
  Tenant tenant;
  const errors::Error err = FromDocument(doc.get(), &tenant);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "member: decode tenant: key \"slug\" holds int32, want string");
}

}  // namespace
}  // namespace brimwell::member::repository
