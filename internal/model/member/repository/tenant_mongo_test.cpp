/*
 * Runs tenantRepository against a test store, reached two ways: through the repository, and
 * directly through db() to plant documents or see what was really stored. The tests cover
 * completion on insert, the three lookups, documents with missing or ill-typed keys, the unique
 * indexes, and how misses and canceled calls are reported. An Error is true when it holds a
 * failure, so ASSERT_FALSE around a call demands success.
 */
#include "internal/model/member/repository/tenant_mongo.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/model/member/domain/errors.hpp"
#include "tests/support/repository.hpp"
#include "tests/support/store.hpp"

namespace brimwell::member::repository {
namespace {

using domain::entity::Tenant;

// Leaves ID, OrgID and both time stamps at zero, so tests can watch Insert fill them or set their
// own.
Tenant tenant(std::string tenantID, std::string slug, std::string prefix) {
  Tenant t;
  t.TenantID = std::move(tenantID);
  t.Slug = std::move(slug);
  // Reads t.Slug, not slug, whose text was moved away on the line above.
  t.Name = "Tenant " + t.Slug;
  t.UIDPrefix = std::move(prefix);
  t.Status = domain::enums::TenantStatus("active");
  return t;
}

// Ties the shared fixture to this repository, its factory and its index migration, which tests run
// through migrate().
class TenantRepositoryTest
    : public repotest::RepositoryFixture<tenantRepository, NewTenantRepository,
                                         &tenantRepository::Index20260520001UP> {};

TEST_F(TenantRepositoryTest, InsertCompletesTheRecordAndStoresItWhole) {
  Tenant t = tenant("tn-1", "acme", "AC");
  // A preset stamp shows that Insert fills only zero fields: CreateAt gets the current time,
  // UpdateAt stays 42.
  t.UpdateAt = 42;
  const int64_t before = repotest::NowMillis();
  ASSERT_FALSE(repo->Insert(ctx, t));
  EXPECT_FALSE(t.ID.IsZero());
  // Not strictly greater, since both readings can fall in the same millisecond.
  EXPECT_GE(t.CreateAt, before);
  EXPECT_EQ(t.UpdateAt, 42);

  const auto docs = db().Documents("tenants");
  ASSERT_EQ(docs.size(), 1u);
  // No OrgID: "org_id" is left out.
  EXPECT_EQ(testsupport::CanonicalJSON(docs[0]),
            R"({ "_id" : { "$oid" : ")" + t.ID.Hex() + R"(" }, "tenant_id" : "tn-1", "slug" : "acme", )"
            R"("name" : "Tenant acme", "uid_prefix" : "AC", "status" : "active", "create_at" : { "$numberLong" : ")" +
                std::to_string(t.CreateAt) + R"(" }, "update_at" : { "$numberLong" : "42" } })");
}

TEST_F(TenantRepositoryTest, FindsByEachOfItsHandles) {
  Tenant t = tenant("tn-1", "acme", "AC");
  t.OrgID = "org-9";
  ASSERT_FALSE(repo->Insert(ctx, t));
  // A second tenant makes a lookup that ignored its filter able to return the wrong record.
  Tenant other = tenant("tn-2", "other", "OT");
  ASSERT_FALSE(repo->Insert(ctx, other));

  using Lookup = std::function<errors::Result<Tenant>(const std::string&)>;
  const std::vector<std::tuple<const char*, Lookup, std::string>> cases = {
      {"GetBySlug", [&](const std::string& v) { return repo->GetBySlug(ctx, v); }, "acme"},
      {"GetByTenantID", [&](const std::string& v) { return repo->GetByTenantID(ctx, v); }, "tn-1"},
      {"GetByUIDPrefix", [&](const std::string& v) { return repo->GetByUIDPrefix(ctx, v); }, "AC"},
  };
  for (const auto& [name, lookup, value] : cases) {
    auto found = lookup(value);
    ASSERT_TRUE(found.ok()) << name << ": " << found.error().Message();
    // Compares whole records, id and stamps included; this works because Insert wrote them back
    // into t.
    EXPECT_EQ(*found, t) << name;
    // Exact match only: no trimming, no change of case.
    EXPECT_EQ(lookup(value + " ").error(), domain::ErrTenantNotFound) << name;
    // An empty handle is searched for like other text, and neither tenant stores an empty one.
    EXPECT_EQ(lookup("").error(), domain::ErrTenantNotFound) << name;
  }
  EXPECT_EQ(repo->GetBySlug(ctx, "ACME").error(), domain::ErrTenantNotFound);
}

TEST_F(TenantRepositoryTest, ReadsDocumentsOtherWritersStored) {
  // No "tenant_id", no "org_id", and keys the record does not have.
  db().Insert("tenants", R"({"slug": "early", "name": "Early", "plan": {"tier": 2}, "seats": 10})");
  auto found = repo->GetBySlug(ctx, "early");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->TenantID, "");
  EXPECT_EQ(found->OrgID, "");
  EXPECT_EQ(found->Name, "Early");
  // The planted text has no "_id", so this id was assigned when the document was stored.
  EXPECT_FALSE(found->ID.IsZero());

  db().Insert("tenants", R"({"slug": "odd", "create_at": "yesterday"})");
  auto odd = repo->GetBySlug(ctx, "odd");
  // The document matches the slug but cannot be decoded, so the lookup fails with the decode error
  // instead of ErrTenantNotFound.
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Message(), R"(member: decode tenant: key "create_at" holds string, want int64)");
}

TEST_F(TenantRepositoryTest, UniqueIndexesMakeDuplicates) {
  // The indexes must exist before the inserts below, as they are what refuses duplicates.
  ASSERT_FALSE(migrate());
  EXPECT_TRUE(repotest::HasIndex(db(), "tenants", "tenant_id_1", true));
  EXPECT_TRUE(repotest::HasIndex(db(), "tenants", "slug_1", true));
  EXPECT_TRUE(repotest::HasIndex(db(), "tenants", "uid_prefix_1", true));

  Tenant first = tenant("tn-1", "acme", "AC");
  ASSERT_FALSE(repo->Insert(ctx, first));
  // Each candidate repeats just one unique value of the first tenant: its tenant id, its slug,
  // then its prefix. That proves each index separately. The loop copies them because Insert needs
  // a record it can modify.
  for (Tenant dup : {tenant("tn-1", "b", "B"), tenant("tn-2", "acme", "C"), tenant("tn-3", "c", "AC")}) {
    EXPECT_EQ(repo->Insert(ctx, dup), domain::ErrDuplicateTenant) << dup.TenantID;
  }
  EXPECT_EQ(db().Count("tenants"), 1);
}

TEST_F(TenantRepositoryTest, IndexMigrationStopsAtTheFirstFailure) {
  // The two documents share only their slug, so the "tenant_id" index builds, the "slug" index
  // fails, and "uid_prefix" is never reached.
  db().Insert("tenants", R"({"tenant_id": "a", "slug": "same", "uid_prefix": "A"})");
  db().Insert("tenants", R"({"tenant_id": "b", "slug": "same", "uid_prefix": "B"})");
  EXPECT_TRUE(migrate());
  EXPECT_TRUE(repotest::HasIndex(db(), "tenants", "tenant_id_1", true));
  EXPECT_FALSE(repotest::HasIndex(db(), "tenants", "slug_1", true));
  EXPECT_FALSE(repotest::HasIndex(db(), "tenants", "uid_prefix_1", true));
}

TEST_F(TenantRepositoryTest, MissesAndStoreErrors) {
  auto miss = repotest::StoreLogs([&] { EXPECT_EQ(repo->GetBySlug(ctx, "nobody").error(), domain::ErrTenantNotFound); });
  ASSERT_EQ(miss.size(), 1u);
  EXPECT_EQ(miss[0].level, "error");
  // A miss is logged at error level with its filter, so the slug that was searched for appears in
  // the log.
  EXPECT_EQ(miss[0].content, R"(mongo(tenants) - FindOne - fail(mongo: no documents in result) - [{"slug":"nobody"}])");

  const context::Context dead = repotest::Canceled();
  Tenant t = tenant("tn-1", "acme", "AC");
  errors::Error lookup, insert;
  repotest::StoreLogs([&] {
    lookup = repo->GetBySlug(dead, "acme").error();
    insert = repo->Insert(dead, t);
  });
  // Uses errors::Is because the cancellation may arrive wrapped. It must also stay distinct from a
  // miss: a canceled lookup says nothing about whether the tenant exists.
  EXPECT_TRUE(errors::Is(lookup, context::ErrCanceled)) << lookup.Message();
  EXPECT_TRUE(errors::Is(insert, context::ErrCanceled)) << insert.Message();
}

}  // namespace
}  // namespace brimwell::member::repository
