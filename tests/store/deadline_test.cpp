// How long store calls may take when the server is gone, silent or stalled.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/clamped_stream.hpp"
#include "internal/library/mongo/client.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/handle.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::mongo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::FromJSON;
using testsupport::OutputCapture;

// The timeout fields keep their defaults; a test that depends on a limit sets it on the returned
// value.
Conf loopbackConf(int port) {
  Conf conf;
  conf.Host = "127.0.0.1";
  conf.Port = port;
  conf.Database = "deadline_test";
  return conf;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A proxy to the test server: a connection string of the test's own, so the
// client behind it is created afresh with the test's hooks. Null when the
// server's settings are missing.
std::unique_ptr<testsupport::Relay> freshProxy() {
  testsupport::StoreAddress server = testsupport::SharedStore();
  // An empty host is how missing server settings show up here, so callers have to assert the
  // pointer before using it.
  if (server.host.empty()) return nullptr;
  return std::make_unique<testsupport::Relay>(server.host, server.port);
}

// A handle through a proxy to the test server, so that the test can make the
// server stop answering.
class StalledServerTest : public testsupport::StoreTest {
 protected:
  // A fatal failure inside the base SetUp only leaves that function, so it has to be checked here
  // before db() is used. The handle is opened while the proxy still forwards, which puts its first
  // contact with the server before any Stall in a test body.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    proxy_ = freshProxy();
    ASSERT_TRUE(proxy_);
    // The settings are copied from the base fixture's database and only host and port are
    // replaced, so traffic goes through the proxy with all else unchanged.
    conf_ = db().Conf();
    conf_.Host = "127.0.0.1";
    conf_.Port = proxy_->Port();
    handle_ = testsupport::OpenQuietly(&conf_, "items");
    ASSERT_TRUE(handle_);
  }
  Model& model() { return handle_->GetClient(); }

  // Members are destroyed in reverse order, so the fixture lets go of its handle before the proxy
  // goes away.
  std::unique_ptr<testsupport::Relay> proxy_;
  Conf conf_;
  std::shared_ptr<DocumentDBUseCase> handle_;
};

TEST_F(StalledServerTest, ExpiredContextFailsAtOnceWithItsError) {
  proxy_->Stall();
  // A timeout of zero makes a context that has already expired when FindOne receives it, so the
  // call has no time in which it could rightly send anything.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::nanoseconds(0));
  Document out;
  OutputCapture quiet;
  auto start = Clock::now();
  errors::Error err = model().FindOne(ctx, FromJSON(R"({"k": 1})"), &out);
  EXPECT_LT(since(start), milliseconds(2000)) << "at once, not after the client's 3 s limit";
  EXPECT_EQ(err, context::ErrDeadlineExceeded);
  cancel();
  // Three rounds of the proxy's 20 ms look fit into 60 ms. Without the wait, a request that was
  // sent but not yet noticed would pass as none sent.
  std::this_thread::sleep_for(milliseconds(60));  // the proxy looks every 20 ms
  EXPECT_FALSE(proxy_->SawRequestWhileStalled());
}

TEST_F(StalledServerTest, IndexListsOfDifferentLengthsSendNothing) {
  proxy_->Stall();
  auto start = Clock::now();
  // Two keys against one sort direction. The background context has no deadline, so a quick return
  // can only come from the length check and not from an expired context.
  errors::Error err = handle_->PopulateMultiIndex(context::Context::Background(), {"tenant_id", "key"}, {1}, true);
  EXPECT_LT(since(start), milliseconds(2000)) << "at once, not after the client's 3 s limit";
  EXPECT_EQ(err, ErrKeysSortsMismatch);
  EXPECT_EQ(err.Message(), "mongo: keys and sorts length mismatch");
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_FALSE(proxy_->SawRequestWhileStalled());
}

TEST_F(StalledServerTest, ConnectivityCheckEndsAtConnectTimeout) {
  proxy_->Stall();
  // Changing a copy leaves the fixture's own settings as SetUp made them.
  Conf conf = conf_;
  conf.ConnectTimeoutMs = 600;  // same connection string: the client exists, only the check runs
  OutputCapture capture;
  auto start = Clock::now();
  auto opened = NewDocumentDB(&conf, "roles");
  milliseconds took = since(start);
  // Capturing stops before the assertions, so that a failure message reaches the real output and
  // not the temporary file.
  capture.Stop();
  ASSERT_FALSE(opened.ok());
  // With start position 0, rfind can match only at the very beginning, so a result of 0 means the
  // message starts with this prefix.
  EXPECT_EQ(opened.error().Message().rfind("mongo: ping primary: ", 0), 0u) << opened.error().Message();
  EXPECT_TRUE(errors::Is(opened.error(), context::ErrDeadlineExceeded)) << opened.error().Message();
  // The lower bound is the 600 ms limit less 50 ms for timer tolerance. The upper bound of 2700 ms
  // stays under the client's 3000 ms, so a check that fell back to that limit would fail the test.
  EXPECT_GE(took, milliseconds(550));
  EXPECT_LT(took, milliseconds(2700)) << "the check's own limit, not the client's 3 s";
  EXPECT_EQ(testsupport::JSONLines(capture.Stdout()).size(), 1u) << "only the connecting line";
}

TEST_F(StalledServerTest, SlowCallIsLoggedAsSlow) {
  OutputCapture capture;
  // The document is stored before the stall, so that the later FindOne has something to find and
  // can end as "ok".
  ASSERT_FALSE(model().InsertOne(context::Context::Background(), FromJSON(R"({"k": 1})"), nlohmann::json::object()));
  proxy_->Stall();
  // No assertion that returns early may stand between here and the join: destroying a thread that
  // is still joinable ends the process.
  std::thread resume([this] {
    // The 600 ms pause is well inside the client's 3 s limit, so the call is late but still
    // succeeds.
    std::this_thread::sleep_for(milliseconds(600));
    proxy_->Resume();
  });
  Document out;
  errors::Error err = model().FindOne(context::Context::Background(), FromJSON(R"({"k": 1})"), &out);
  resume.join();
  capture.Stop();
  ASSERT_FALSE(err) << err.Message();
  std::vector<nlohmann::ordered_json> lines = testsupport::JSONLines(capture.Stderr());
  // Standard error holds this one line for the whole capture, so the quick insert before the stall
  // must have logged nothing there.
  ASSERT_EQ(lines.size(), 1u) << capture.Stderr();
  EXPECT_EQ(lines[0]["level"], "slow");
  EXPECT_EQ(lines[0]["content"], R"([MONGO] mongo(items) - slowcall - FindOne - ok - [{"k":1}])");
}

TEST_F(StalledServerTest, CallsEndSoonAfterTheDeadline) {
  struct Case {
    const char* name;
    // Each call takes the model and context as arguments, so one loop can time different
    // operations in the same way.
    std::function<errors::Error(Model&, const context::Context&)> call;
  };
  const Case cases[] = {
      {"FindOne",
       [](Model& m, const context::Context& ctx) {
         Document out;
         return m.FindOne(ctx, FromJSON(R"({"k": 1})"), &out);
       }},
      {"InsertOne",
       [](Model& m, const context::Context& ctx) {
         return m.InsertOne(ctx, FromJSON(R"({"k": 2})"), nlohmann::json::object());
       }},
      {"Ping", [](Model& m, const context::Context& ctx) { return m.Ping(ctx); }},
  };
  {
    OutputCapture quiet;
    Document out;
    // The empty filter matches any document, so ErrNotFound shows both that the collection is
    // empty and that the server answers through the proxy before it is stalled.
    ASSERT_EQ(model().FindOne(context::Context::Background(), FromJSON("{}"), &out), ErrNotFound);
  }
  proxy_->Stall();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a context of its own: a shared 500 ms deadline would have passed before the
    // second case began.
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), milliseconds(500));
    OutputCapture quiet;
    auto start = Clock::now();
    errors::Error err = c.call(model(), ctx);
    milliseconds took = since(start);
    cancel();
    EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.Message();
    EXPECT_GE(took, milliseconds(450));
    EXPECT_LT(took, milliseconds(2700)) << "the deadline, not the client's 3 s limit";
  }
}

// A connection opened through the clamped stream starts no send once the
// calling thread's deadline has passed (a process paused before a send must
// not have it applied late); before the deadline it sends as usual.
TEST(ClampedStream, StartsNoSendOnceTheDeadlineHasPassed) {
  // This test calls the driver directly, and the driver must be initialised before its other
  // functions are used.
  mongoc_init();
  // The second round is the control: with the deadline still ahead the proxy must see a request,
  // which shows that it would have noticed one in the first round too.
  for (bool passed : {true, false}) {
    SCOPED_TRACE(passed ? "deadline passed" : "deadline ahead");
    auto proxy = freshProxy();
    ASSERT_TRUE(proxy);
    proxy->Stall();
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(proxy->Port()) +
                            "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
    ClientHandle client(mongoc_client_new(uri.c_str()));
    ASSERT_TRUE(client);
    // The initiator has to be in place before the first command, because the driver connects only
    // when a command needs a server.
    mongoc_client_set_stream_initiator(client.get(), ClampedStreamInitiator, client.get());
    {
      DeadlineScope scope(passed ? Clock::now() - milliseconds(1) : Clock::now() + milliseconds(300));
      Document ping = Document::Adopt(BCON_NEW("ping", BCON_INT32(1)));
      bson_error_t error;
      // The command fails in both rounds, since a stalled proxy never answers. The result cannot
      // tell them apart; only what the proxy saw can.
      EXPECT_FALSE(mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &error));
    }
    // The relay notes what arrives on its own thread: give it time to.
    const auto until = Clock::now() + milliseconds(passed ? 300 : 5000);
    while (proxy->SawRequestWhileStalled() != !passed && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(proxy->SawRequestWhileStalled(), !passed);
  }
}

// The first handle creates the client, whose first connection and ping get
// the check's limit (ConnectTimeoutMs here, and CheckDeadline when that comes
// first), not the client's default for one call.
TEST(SilentServer, FirstHandleFailsAtTheCheckLimitAndIsNotRemembered) {
  const struct {
    const char* name;
    int64_t connectTimeoutMs;
    std::optional<milliseconds> deadlineIn;
    // Each bound is the limit that ends first less 50 ms: 1500 gives 1450, and a deadline after
    // 1200 ms, which comes before the 8000 ms connect limit, gives 1150.
    milliseconds atLeast;
  } cases[] = {
      {"connect limit", 1500, std::nullopt, milliseconds(1450)},
      {"deadline first", 8000, milliseconds(1200), milliseconds(1150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = freshProxy();
    ASSERT_TRUE(proxy);
    proxy->Stall();
    Conf conf = loopbackConf(proxy->Port());
    conf.ConnectTimeoutMs = c.connectTimeoutMs;
    auto start = Clock::now();
    // The deadline is an absolute time counted from the same start as the measurement, so both
    // share one origin.
    if (c.deadlineIn) conf.CheckDeadline = start + *c.deadlineIn;
    OutputCapture quiet;
    auto opened = NewDocumentDB(&conf, "items");
    milliseconds took = since(start);
    proxy->Resume();
    // The deadline may already have passed, so it is cleared before the second attempt. That
    // attempt uses the same connection string and must succeed, which it could not if the first
    // failure had been kept.
    conf.CheckDeadline.reset();
    auto reopened = NewDocumentDB(&conf, "items");
    quiet.Stop();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Message().rfind("mongo: new model: ", 0), 0u) << opened.error().Message();
    EXPECT_TRUE(errors::Is(opened.error(), context::ErrDeadlineExceeded)) << opened.error().Message();
    EXPECT_GE(took, c.atLeast);
    EXPECT_TRUE(reopened.ok()) << reopened.error().Message();
  }
}

TEST(ClientHooks, RunInOrderAfterTheDefaultLimit) {
  auto proxy = freshProxy();
  ASSERT_TRUE(proxy);
  // Each hook checks the value the one before it left: 3 s by default, then 5 s, then 400 ms. A
  // wrong order would fail inside the hooks.
  std::vector<ClientOptionHook> hooks = {
      [](ClientOptions& o) {
        EXPECT_EQ(o.Timeout, std::chrono::seconds(3));
        o.Timeout = std::chrono::seconds(5);
      },
      [](ClientOptions& o) {
        EXPECT_EQ(o.Timeout, std::chrono::seconds(5));
        o.Timeout = milliseconds(400);
      },
  };
  auto client =
      Client::ForURI(context::Context::Background(), "mongodb://127.0.0.1:" + std::to_string(proxy->Port()), hooks);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->Options().Timeout, milliseconds(400));

  // The stall comes after the client is built, so the time measured belongs to the Ping alone.
  proxy->Stall();
  auto start = Clock::now();
  errors::Error err = (*client)->Ping(context::Context::Background());
  milliseconds took = since(start);
  EXPECT_TRUE(err);
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, milliseconds(2700)) << "a call without a deadline of its own gets the client's limit, not 3 s";
}

TEST(ClientHooks, PoolAndCompressionSettingsReachAWorkingClient) {
  auto proxy = freshProxy();
  ASSERT_TRUE(proxy);
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  Conf conf = loopbackConf(proxy->Port());
  // Using the test database's name lets db count the document that is inserted through the proxied
  // handle.
  conf.Database = db.Name();
  conf.MaxPoolSize = 4;
  conf.MinPoolSize = 1;
  conf.MaxConnIdleTime = std::chrono::seconds(30);
  conf.Compressors = {"zlib", "zstd"};
  OutputCapture quiet;
  auto opened = NewDocumentDB(&conf, "items");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  errors::Error err = (*opened)->GetClient().InsertOne(context::Context::Background(), FromJSON(R"({"k": 1})"),
                                                       nlohmann::json::object());
  quiet.Stop();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(db.Count("items"), 1);
}

TEST(ClosedPortDeathTest, RepositoryConstructorEndsTheRunWithStatus2) {
  // In this style the child process runs the test afresh from the start of the program, instead of
  // going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Conf conf = loopbackConf(testsupport::ClosedLoopbackPort());
  conf.ConnectTimeoutMs = 1000;  // a closed port lasts the whole limit of the first contact
  // The pattern is anchored at both ends and allows a newline only at the end, so standard error
  // must hold exactly one line.
  EXPECT_EXIT(MustOpenDocumentDB(&conf, "tenants"), testing::ExitedWithCode(2), "^mongo: new model: [^\n]+\n$");
}

}  // namespace
}  // namespace brimwell::mongo
