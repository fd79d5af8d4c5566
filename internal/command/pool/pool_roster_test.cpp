// The pool's roster against the real server: what a reuse reads, what it
// writes into the roster, and what the roster never lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/pool/store_pool.hpp"
#include "internal/command/pool/stored_claim_test.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/pool/pool_roster.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A collection model that counts its reads.
class CountingModel : public mongo::Model {
 public:
  explicit CountingModel(std::shared_ptr<mongo::Model> inner) : inner_(std::move(inner)) {}
  std::atomic<int> reads{0};

  const std::string& Collection() const override { return inner_->Collection(); }
  errors::Error FindOne(const context::Context& ctx, const mongo::Document& filter, mongo::Document* out) override {
    count(filter);
    return inner_->FindOne(ctx, filter, out);
  }
  errors::Error Find(const context::Context& ctx, const mongo::Document& filter, const mongo::Document* sort,
                     std::vector<mongo::Document>* out) override {
    count(filter);
    return inner_->Find(ctx, filter, sort, out);
  }
  errors::Error FindEach(const context::Context& ctx, const mongo::Document& filter, const mongo::Document* sort,
                         const mongo::Document* projection, int64_t limit,
                         const std::function<bool(const mongo::DocumentView&)>& each) override {
    count(filter);
    return inner_->FindEach(ctx, filter, sort, projection, limit, each);
  }
  errors::Error FindOneAndUpdate(const context::Context& ctx, const mongo::Document& filter,
                                 const mongo::Document& update, mongo::Document* out) override {
    return inner_->FindOneAndUpdate(ctx, filter, update, out);
  }
  errors::Result<int64_t> UpdateOne(const context::Context& ctx, const mongo::Document& filter,
                                    const mongo::Document& update, bool upsert) override {
    return inner_->UpdateOne(ctx, filter, update, upsert);
  }
  errors::Error InsertOne(const context::Context& ctx, const mongo::Document& doc,
                          const nlohmann::json& rendered) override {
    return inner_->InsertOne(ctx, doc, rendered);
  }
  errors::Error InsertMany(const context::Context& ctx, const std::vector<mongo::Document>& docs) override {
    return inner_->InsertMany(ctx, docs);
  }
  errors::Result<mongo::BulkUpdateResult> BulkUpdate(const context::Context& ctx,
                                                     const std::vector<mongo::UpdateStatement>& s) override {
    return inner_->BulkUpdate(ctx, s);
  }
  errors::Result<int64_t> BulkDelete(const context::Context& ctx, const std::vector<mongo::Document>& f) override {
    return inner_->BulkDelete(ctx, f);
  }
  errors::Result<int64_t> DeleteOne(const context::Context& ctx, const mongo::Document& filter) override {
    return inner_->DeleteOne(ctx, filter);
  }
  errors::Result<int64_t> DeleteMany(const context::Context& ctx, const mongo::Document& filter) override {
    return inner_->DeleteMany(ctx, filter);
  }
  errors::Error CreateIndex(const context::Context& ctx, const mongo::Document& keys,
                            const mongo::Document& options) override {
    return inner_->CreateIndex(ctx, keys, options);
  }
  errors::Error Ping(const context::Context& ctx) override { return inner_->Ping(ctx); }
  errors::Result<mongo::ServerClock> ReadClock(const context::Context& ctx) override {
    return inner_->ReadClock(ctx);
  }

 private:
  void count(const mongo::Document&) { ++reads; }
  std::shared_ptr<mongo::Model> inner_;
};



// Parts of 2, 4, 4, ... accounts.
constexpr RosterShape kShort{2, 4};

// An address of the pool: its number and its state, held by a live run of
// this process (a claim of it stays open).
struct Stored {
  int64_t n;
  const char* state;
};

// A roster part as a run could have stored it: its number and the numbers
// it lists.
struct StoredPart {
  int64_t part;
  std::vector<int64_t> numbers;
  bool otherHeader = false;  // written for a pool of that name removed since
  std::string text = "";     // the accounts as stored, when not made from `numbers`
};

// `p` as stored for the pool whose header is `header` (hex).
std::string PartJSON(const StoredPart& p, const std::string& header) {
  std::string accounts = p.text;
  for (int64_t n : p.numbers) {
    accounts += std::to_string(n) + "\\tk6+" + std::to_string(n) + "@example.test\\tuid-" + std::to_string(n) + "\\n";
  }
  return R"({"_id": "load-1/)" + std::to_string(p.part) + R"(", "pool": "load-1", "part": {"$numberLong": ")" +
         std::to_string(p.part) + R"("}, "header": {"$oid": ")" + (p.otherHeader ? "65f0000000000000000000ff" : header) +
         R"("}, "accounts": ")" + accounts + "\"}";
}


// The numbers each stored part lists, by part.
std::vector<std::vector<int64_t>> StoredParts(const testsupport::TestDatabase& db) {
  std::vector<std::vector<int64_t>> out;
  for (const mongo::Document& doc : db.Documents(mongo::kPoolRosterCollection, "{}", R"({"part": 1})")) {
    const std::string text = nlohmann::json::parse(testsupport::RelaxedJSON(doc)).value("accounts", "");
    std::vector<int64_t> numbers;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      numbers.push_back(std::stoll(text.substr(at, text.find('\t', at) - at)));
    }
    out.push_back(numbers);
  }
  return out;
}

// The hex _id of the pool's header.
std::string HeaderID(const testsupport::TestDatabase& db) {
  auto headers = db.Documents(mongo::kAccountPoolCollection, R"({"n": 0})");
  if (headers.size() != 1) {
    ADD_FAILURE() << headers.size() << " headers";
    return "";
  }
  return nlohmann::json::parse(testsupport::RelaxedJSON(headers[0]))["_id"].value("$oid", "");
}

std::vector<int64_t> Numbers(const std::vector<LedgerAccount>& accounts) {
  std::vector<int64_t> out;
  for (const LedgerAccount& a : accounts) out.push_back(a.number);
  return out;
}

class PoolRosterTest : public testsupport::StoreTest {};

TEST_F(PoolRosterTest, AReuseReadsTheRosterAndTheRosterListsOnlyTheSettledBeginning) {
  struct Case {
    const char* name;
    std::vector<Stored> addresses;
    std::vector<StoredPart> parts;  // the roster before the first read
    int64_t count;
    std::vector<int64_t> handed;                // what both reads hand over
    int firstScans;                             // reads of the addresses by the first read
    std::vector<std::vector<int64_t>> written;  // the roster after it
    int secondScans;                            // reads of the addresses by the same read again
  };
  const std::vector<Case> cases = {
      {"settled: the roster is written once, in growing parts, then read alone",
       {{1, "confirmed"}, {2, "confirmed"}, {3, "stranded"}, {4, "confirmed"}, {5, "taken"}, {6, "confirmed"},
        {7, "confirmed"}, {8, "confirmed"}},
       {}, 5, {1, 2, 4, 6, 7}, 1, {{1, 2}, {4, 6, 7}}, 0},
      {"an open claim ends the settled beginning; what follows it is read every time",
       {{1, "confirmed"}, {2, "confirmed"}, {3, "confirming"}, {4, "confirmed"}, {5, "confirmed"}},
       {}, 3, {1, 2, 4}, 1, {{1, 2}}, 1},
      {"a gap in the numbers ends it too",
       {{1, "confirmed"}, {3, "confirmed"}, {4, "confirmed"}}, {}, 3, {1, 3, 4}, 1, {{1}}, 1},
      {"a roster listing enough is read alone, and a beginning of it handed over",
       {}, {{1, {1, 2}}, {2, {4, 6, 7, 9}}}, 3, {1, 2, 4}, 0, {{1, 2}, {4, 6, 7, 9}}, 0},
      {"a short last part is read, the rest from the addresses after it, and the part grows",
       {{1, "confirmed"}, {2, "confirmed"}, {3, "confirmed"}, {4, "confirmed"}},
       {{1, {1, 2}}, {2, {3}}}, 4, {1, 2, 3, 4}, 1, {{1, 2}, {3, 4}}, 0},
      {"a part that does not follow on is read past and written again",
       {{1, "confirmed"}, {2, "confirmed"}, {3, "confirmed"}}, {{1, {2, 1}}}, 3, {1, 2, 3}, 1, {{1, 2}, {3}}, 0},
      {"a part that is not one line an account is read past too",
       {{1, "confirmed"}, {2, "confirmed"}}, {{1, {}, false, "1\\tk6+1@example.test\\n"}}, 2, {1, 2}, 1, {{1, 2}}, 0},
      {"the roster of a pool of that name removed since counts no more",
       {{1, "confirmed"}, {2, "confirmed"}}, {{1, {7, 8}, true}}, 2, {1, 2}, 1, {{1, 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase db;
    ASSERT_TRUE(db.ok());
    const ProcessIdentity self = ThisProcessIdentity();
    const auto until = std::chrono::system_clock::now() + 1h;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
    auto addresses = std::make_shared<CountingModel>(ModelOf(db.Conf(), mongo::kAccountPoolCollection));
    auto opened = StorePool::Open(ctx, addresses, ModelOf(db.Conf(), "brimwell_locks"),
                                  ModelOf(db.Conf(), mongo::kPoolRosterCollection), RunSetup(db.Name()), self, kShort);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    StorePool& pool = **opened;
    for (const Stored& a : c.addresses) {
      db.Insert(mongo::kAccountPoolCollection, StoredClaim(a.n, a.state, self, until, "ch", 1, 600));
    }
    for (const StoredPart& p : c.parts) db.Insert(mongo::kPoolRosterCollection, PartJSON(p, HeaderID(db)));

    for (int read = 0; read < 2; ++read) {
      addresses->reads = 0;
      auto handed = pool.firstConfirmed(c.count);
      ASSERT_TRUE(handed.ok()) << handed.error().Message();
      EXPECT_THAT(Numbers(*handed), ElementsAreArray(c.handed)) << "read " << read + 1;
      for (const LedgerAccount& a : *handed) {
        EXPECT_EQ(a.state, AccountState::kConfirmed);
        EXPECT_EQ(a.uid, "uid-" + std::to_string(a.number));
        EXPECT_EQ(a.email, "k6+" + std::to_string(a.number) + "@example.test");
      }
      EXPECT_EQ(addresses->reads.load(), read == 0 ? c.firstScans : c.secondScans) << "read " << read + 1;
      EXPECT_EQ(StoredParts(db), c.written) << "read " << read + 1;
    }
    cancel();
  }
}

TEST_F(PoolRosterTest, AReuseOfAPoolListedWholeMakesOneRequest) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
  const ProcessIdentity self = ThisProcessIdentity();
  auto addresses = std::make_shared<CountingModel>(ModelOf(db().Conf(), mongo::kAccountPoolCollection));
  auto rosters = std::make_shared<CountingModel>(ModelOf(db().Conf(), mongo::kPoolRosterCollection));
  auto opened = StorePool::Open(ctx, addresses, ModelOf(db().Conf(), "brimwell_locks"), rosters,
                                RunSetup(db().Name()), self);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  for (int64_t n = 1; n <= 5; ++n) {
    db().Insert(mongo::kAccountPoolCollection,
                StoredClaim(n, "confirmed", self, std::chrono::system_clock::now(), "ch", 1, 600));
  }
  ASSERT_TRUE((*opened)->firstConfirmed(5).ok());
  addresses->reads = 0;
  rosters->reads = 0;
  auto again = (*opened)->firstConfirmed(5);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 5u);
  EXPECT_EQ(rosters->reads.load(), 1);
  EXPECT_EQ(addresses->reads.load(), 0);
  cancel();
}

}  // namespace
}  // namespace brimwell::cmd
