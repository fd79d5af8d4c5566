// The collection model against the real server: each operation's result and
// its one log line.
#include <gtest/gtest.h>

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/objectid/objectid.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"

namespace brimwell::mongo {
namespace {

using testsupport::FromJSON;
using testsupport::JSONLines;
using testsupport::OutputCapture;
using Json = nlohmann::ordered_json;

class ModelTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    conf_ = db().Conf();
    OutputCapture quiet;
    auto opened = NewDocumentDB(&conf_, "items");
    quiet.Stop();
    ASSERT_TRUE(opened.ok()) << opened.error().Message() << quiet.Stdout() << quiet.Stderr();
    handle_ = *opened;
  }
  Model& model() { return handle_->GetClient(); }

  // Runs `op` and returns the single log line it wrote to either stream.
  template <typename Op>
  Json logLineOf(Op op) {
    OutputCapture capture;
    op();
    capture.Stop();
    std::vector<Json> lines = JSONLines(capture.Stdout());
    std::vector<Json> errs = JSONLines(capture.Stderr());
    lines.insert(lines.end(), errs.begin(), errs.end());
    EXPECT_EQ(lines.size(), 1u) << capture.Stdout() << capture.Stderr();
    return lines.empty() ? Json() : lines.front();
  }

  Conf conf_;
  std::shared_ptr<DocumentDBUseCase> handle_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(ModelTest, InsertOneThenFindOne) {
  Document doc = FromJSON(R"({"_id": {"$oid": "65f0a1b2c3d4e5f601020304"}, "key": "a", "n": 1})");
  Json line = logLineOf([&] {
    EXPECT_FALSE(model().InsertOne(ctx_, doc, nlohmann::json{{"Key", "a"}, {"ID", "65f0a1b2c3d4e5f601020304"}}));
  });
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["content"], R"(mongo(items) - InsertOne - ok - [{"ID":"65f0a1b2c3d4e5f601020304","Key":"a"}])");

  Document found;
  line = logLineOf([&] {
    EXPECT_FALSE(model().FindOne(ctx_, FromJSON(R"({"_id": {"$oid": "65f0a1b2c3d4e5f601020304"}})"), &found));
  });
  EXPECT_EQ(line["content"], R"(mongo(items) - FindOne - ok - [{"_id":"65f0a1b2c3d4e5f601020304"}])");
  EXPECT_EQ(testsupport::RelaxedJSON(found), R"({ "_id" : { "$oid" : "65f0a1b2c3d4e5f601020304" }, "key" : "a", "n" : 1 })");
}

}  // namespace
}  // namespace brimwell::mongo
