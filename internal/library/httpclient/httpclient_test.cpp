/*
 * Checks request building, proxy choice and whole exchanges of the HTTP client, the last against
 * servers that the tests start in their own process. Handlers capture local variables by reference
 * and record what reached the server; the test then compares those records with the Response or
 * error that Do returned. The exchanges go through Client::Shared(), so its connection cache
 * outlives a single test, while servers and recorded values belong to one test. Error texts are
 * compared whole where the client words them itself, and by prefix or substring where part of the
 * wording comes from elsewhere.
 */
#include "internal/library/httpclient/httpclient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"

namespace brimwell::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

context::Context Background() { return context::Context::Background(); }

// Gives the spelling that error messages use for a method. Whatever is not GET becomes "Post",
// which is enough for the redirect table, whose rows use just those two methods.
std::string OpName(const std::string& method) { return method == "GET" ? "Get" : "Post"; }

// A failed request is recorded with EXPECT, which does not stop the test, and an empty Response
// with status 0 comes back. Callers can therefore read the result without checking it, and worker
// threads carry on to their next step.
Response MustDo(Request req) {
  auto resp = Client::Shared().Do(req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  return resp.ok() ? *resp : Response{};
}

// Pairs each unusable input with the start of its error. Rows beginning with "parse" stop after
// the quoted URL, so the reason that follows is left open; the scheme and method rows spell out
// the reason too.
TEST(NewRequestTest, RejectsUnusableMethodsAndURLs) {
  struct Case {
    const char* method;
    const char* url;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"GET", "", "parse \"\": "},
      {"GET", "127.0.0.1:8025/api", "parse \"127.0.0.1:8025/api\": "},
      {"GET", "http://[::1/x", "parse \"http://[::1/x\": "},
      {"GET", "http://exa mple/x", "parse \"http://exa mple/x\": "},
      {"GET", "ftp://host/x", "Get \"ftp://host/x\": unsupported protocol scheme \"ftp\""},
      {"POST", "file:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"GE T", "http://host/x", "invalid method \"GE T\""},
      {"", "http://host/x", "invalid method \"\""},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(Background(), c.method, c.url);
    ASSERT_FALSE(req.ok()) << c.method << " " << c.url;
    EXPECT_THAT(req.error().Message(), StartsWith(c.wantPrefix));
  }
  // The scheme is matched without regard to case, and a port and query are accepted.
  EXPECT_TRUE(NewRequest(Background(), "GET", "HTTPS://host:1/x?y=z").ok());
}

TEST(ClientTest, SendsMethodBodyAndHeaders) {
  std::string gotMethod, gotBody, gotType, gotExpect;
  // Starts as true so that the check at the end fails if the /plain handler never ran.
  bool getHadType = true;
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& r, httplib::Response& w) {
      gotMethod = r.method, gotBody = r.body, gotType = r.get_header_value("Content-Type");
      gotExpect = r.get_header_value("Expect");
      w.status = 201;
      w.set_content("made", "text/plain");
    });
    s.Get("/plain", [&](const httplib::Request& r, httplib::Response& w) {
      getHadType = r.has_header("Content-Type");
      w.set_content("", "text/plain");
    });
  });

  std::string big(4096, 'x');  // large enough that a client might ask for 100-continue
  auto req = NewRequest(Background(), "POST", srv.url() + "/echo", big);
  ASSERT_TRUE(req.ok());
  req->SetHeader("Content-Type", "text/plain");
  // Differs from the earlier name only in case and must replace it. If both were sent, the
  // server's look-up would return the first, text/plain, and the check on gotType would fail.
  req->SetHeader("content-type", "application/json");
  Response resp = MustDo(*req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "made");
  EXPECT_FALSE(resp.bodyErr);
  EXPECT_EQ(gotMethod, "POST");
  EXPECT_EQ(gotBody, big);
  EXPECT_EQ(gotType, "application/json");
  // The look-up gives an empty string for a missing header, so this shows that no Expect header
  // was sent.
  EXPECT_EQ(gotExpect, "");

  Response plain = MustDo(*NewRequest(Background(), "GET", srv.url() + "/plain"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(getHadType);
}

TEST(ClientTest, ReturnsErrorStatusesAsResponses) {
  httptest::TestServer srv([](httplib::Server& s) {
    s.Get("/gone", [](const httplib::Request&, httplib::Response& w) {
      w.status = 503;
      w.set_content("down", "text/plain");
    });
  });
  Response resp = MustDo(*NewRequest(Background(), "GET", srv.url() + "/gone"));
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "down");
}

TEST(ClientTest, ReusesOneConnection) {
  std::set<int> ports;
  httptest::TestServer srv([&](httplib::Server& s) {
    // Kept alive long enough for a loaded machine; the server's stop then
    // waits this long for the idle connection.
    s.set_keep_alive_max_count(5);
    s.set_keep_alive_timeout(5);
    s.Get("/p", [&](const httplib::Request& r, httplib::Response& w) {
      // The client's port stands for its connection: requests on one kept connection show the same
      // port, while connections open side by side have different ones.
      ports.insert(r.remote_port);
      w.set_content("ok", "text/plain");
    });
  });
  for (int i = 0; i < 3; ++i) MustDo(*NewRequest(Background(), "GET", srv.url() + "/p"));
  EXPECT_EQ(ports.size(), 1u);
}

// More requests in flight than libcurl keeps connections for by default: each
// thread keeps its connection from one round to the next instead of opening
// a new one per request.
TEST(ClientTest, KeepsAConnectionForEachRequestInFlight) {
  constexpr int kThreads = 12, kRounds = 4;
  std::mutex mu;
  std::set<int> ports;
  httptest::TestServer srv([&](httplib::Server& s) {
    // A worker of this server stays with one connection while it is kept alive, so there must be
    // at least one worker per connection. With 24 workers for 12 threads, extra connections opened
    // by the client are still served and counted rather than left waiting.
    s.new_task_queue = [] { return new httplib::ThreadPool(2 * kThreads); };
    // Well above the 48 requests of the whole test (12 threads, 4 rounds), so the server does not
    // close a connection for having served too many.
    s.set_keep_alive_max_count(1000);
    s.set_keep_alive_timeout(3);
    s.Get("/p", [&](const httplib::Request& r, httplib::Response& w) {
      // Handlers run on several workers at once, and the set is shared between them.
      std::lock_guard<std::mutex> hold(mu);
      ports.insert(r.remote_port);
      w.set_content("ok", "text/plain");
    });
  });
  std::barrier roundEnd(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MustDo(*NewRequest(Background(), "GET", srv.url() + "/p"));
        // Holds each thread until all 12 have their answer, so a round starts with the connections
        // of the last one back in the cache. The barrier counts on every thread arriving in each
        // round; a thread that left the loop early would block the others.
        roundEnd.arrive_and_wait();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // An upper bound, not an exact count: a thread that starts late may take over a connection
  // another has just finished with. One connection per request would give up to 48 ports.
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

TEST(ClientTest, FollowsRedirectsButNotForever) {
  httptest::TestServer srv([](httplib::Server& s) {
    s.Get("/old", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/new"); });
    s.Get("/new", [](const httplib::Request&, httplib::Response& w) { w.set_content("here", "text/plain"); });
    // Redirects to itself within the origin, so the origin rule does not stop it. The context has
    // no deadline either, which leaves the redirect limit to end the request.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/loop"); });
  });
  Response resp = MustDo(*NewRequest(Background(), "GET", srv.url() + "/old"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "here");

  auto loop = Client::Shared().Do(*NewRequest(Background(), "GET", srv.url() + "/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(loop.error().Message(), StartsWith("Get \"" + srv.url() + "/loop\": "));
}

// Two servers listening at once cannot share both host and port, so `other` is a different origin
// from `srv`. The test covers both sides of the rule: a redirect inside the origin is followed,
// and one leaving it fails without contacting the target.
TEST(ClientTest, NeverFollowsARedirectToAnotherOrigin) {
  std::atomic<int> elsewhere{0};
  httptest::TestServer other([&](httplib::Server& s) {
    // Runs for responses of this server whatever the path, so a request that went astray to a path
    // other than /steal is counted too.
    s.set_post_routing_handler([&](const httplib::Request&, httplib::Response&) { ++elsewhere; });
    s.Post("/steal", [](const httplib::Request&, httplib::Response& w) { w.set_content("got it", "text/plain"); });
    s.Get("/steal", [](const httplib::Request&, httplib::Response& w) { w.set_content("got it", "text/plain"); });
  });
  std::string sameBody;
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Post("/same", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/target", 307); });
    s.Post("/target", [&](const httplib::Request& r, httplib::Response& w) {
      sameBody = r.body;
      w.set_content("here", "text/plain");
    });
    // The digits in the path choose the redirect status: /to/307 answers with 307. One handler
    // thus serves the three POST rows.
    s.Post(R"(/to/(\d+))", [&](const httplib::Request& r, httplib::Response& w) {
      w.set_redirect(other.url() + "/steal", std::stoi(r.matches[1]));
    });
    s.Get("/to/302", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(other.url() + "/steal"); });
    s.Post("/evil", [](const httplib::Request&, httplib::Response& w) {
      w.status = 302;
      // The Location value holds a raw escape byte. The expected message shows it as the four
      // characters \x1b, so text from the peer cannot steer a terminal.
      w.set_header("Location", "http://127.0.0.2:1/x\x1b[2J");
    });
  });

  // Within the origin a POST is followed, its body re-sent as libcurl does for a 307.
  Response same = MustDo(*NewRequest(Background(), "POST", srv.url() + "/same", "password=x"));
  EXPECT_EQ(same.body, "here");
  EXPECT_EQ(sameBody, "password=x");

  const struct {
    std::string method, path, want;
  } cases[] = {
      {"POST", "/to/307", "HTTP 307 redirect to another origin not followed (Location: " + other.url() + "/steal)"},
      {"POST", "/to/308", "HTTP 308 redirect to another origin not followed (Location: " + other.url() + "/steal)"},
      {"POST", "/to/302", "HTTP 302 redirect to another origin not followed (Location: " + other.url() + "/steal)"},
      {"GET", "/to/302", "HTTP 302 redirect to another origin not followed (Location: " + other.url() + "/steal)"},
      {"POST", "/evil", "HTTP 302 redirect to another origin not followed (Location: http://127.0.0.2:1/x\\x1b[2J)"},
  };
  for (const auto& c : cases) {
    auto resp = Client::Shared().Do(*NewRequest(Background(), c.method, srv.url() + c.path, "password=x"));
    ASSERT_FALSE(resp.ok()) << c.method << " " << c.path;
    // The error names the URL first asked for; the redirect target appears only in the Location
    // part.
    EXPECT_EQ(resp.error().Message(), OpName(c.method) + " \"" + srv.url() + c.path + "\": " + c.want);
  }
  EXPECT_EQ(elsewhere.load(), 0) << "a request reached the other origin";
}

TEST(ProxyForTest, LoopbackNeverGoesThroughAProxy) {
  const ProxyEnv env{"http://proxy.test:3128", "http://tls-proxy.test:3128", "", "example.test"};
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://varden.test/api", env.http},
      {"https://varden.test/api", env.https},
      {"HTTPS://varden.test/api", env.https},
      {"http://127.0.0.1:8888/api", ""},
      {"http://127.9.8.7/api", ""},
      {"http://localhost:8025/api", ""},
      {"http://LOCALHOST./api", ""},
      {"http://mail.localhost/api", ""},
      {"http://[::1]:8025/api", ""},
      {"http://[::ffff:127.0.0.1]/api", ""},
      {"http://128.0.0.1/api", env.http},
      {"http://[::2]/api", env.http},
      {"http://localhost.example/api", env.http},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(c.url, env), c.want) << c.url;
  // With no https proxy set, the "all" entry is used.
  EXPECT_EQ(ProxyFor("https://varden.test/", ProxyEnv{"", "", "socks5://all.test", ""}), "socks5://all.test");
  EXPECT_EQ(ProxyFor("https://varden.test/", ProxyEnv{}), "");
}

TEST(ClientTest, TransportFailureNamesMethodAndURL) {
  // Bind a port and close it again so that nothing listens there.
  std::string url;
  { url = httptest::TestServer([](httplib::Server&) {}).url() + "/api"; }
  auto resp = Client::Shared().Do(*NewRequest(Background(), "POST", url, "{}"));
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), StartsWith("Post \"" + url + "\": "));
  // The 9 counts the fixed characters around the URL: six in `Post "` and three in `": `. A longer
  // message means that a reason follows the prefix.
  EXPECT_GT(resp.error().Message().size(), url.size() + 9);
}

TEST(ClientTest, ExpiredContextFailsWithoutSending) {
  std::atomic<int> hits{0};
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Get("/x", [&](const httplib::Request&, httplib::Response& w) {
      ++hits;
      w.set_content("", "text/plain");
    });
  });
  // A negative timeout puts the deadline in the past, so the context has ended before Do is
  // called.
  auto [ctx, cancel] = context::WithTimeout(Background(), -1s);
  auto resp = Client::Shared().Do(*NewRequest(ctx, "GET", srv.url() + "/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.url() + "/x\": context deadline exceeded");
  EXPECT_TRUE(errors::Is(resp.error(), context::ErrDeadlineExceeded));
  EXPECT_EQ(hits.load(), 0);
  cancel();
}

TEST(ClientTest, DeadlineEndsASlowExchange) {
  httptest::TestServer srv([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(700ms);
      w.set_content("late", "text/plain");
    });
  });
  // The deadline falls well before the handler's 700 ms are over, so it passes while the client
  // waits for the answer.
  auto [ctx, cancel] = context::WithTimeout(Background(), 150ms);
  // Ignoring the deadline would give the late answer, not an error.
  auto resp = Client::Shared().Do(*NewRequest(ctx, "GET", srv.url() + "/slow"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.error(), context::ErrDeadlineExceeded)) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("context deadline exceeded"));
  cancel();
}

TEST(ClientTest, RefusesBodiesOverTheRequestsCapKeepingTheirHead) {
  // 65536 + 100 = 65636 bytes. A cap of 65636 accepts the body, as the limit is inclusive; 65635
  // refuses it and keeps 65536 bytes; 1000 refuses it and keeps 1000, since the head is never
  // longer than the cap.
  const std::string big(kKeptHeadBytes + 100, 'a');
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& w) {
      w.status = 502;
      w.set_content(big, "text/plain");
    });
  });
  const struct {
    size_t cap;
    size_t wantHead;  // 0: the answer is read whole
  } cases[] = {
      {big.size(), 0},
      {big.size() - 1, kKeptHeadBytes},
      {1000, 1000},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(Background(), "GET", srv.url() + "/big");
    ASSERT_TRUE(req.ok());
    req->maxBodyBytes = c.cap;
    auto resp = Client::Shared().Do(*req);
    if (c.wantHead == 0) {
      // Status 502 does not make the request fail; only the cap decides here.
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, big);
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.cap;
    EXPECT_EQ(resp.error().Message(),
              "Get \"" + srv.url() + "/big\": response body exceeds " + std::to_string(c.cap) + " bytes (HTTP 502)");
    const BodyTooLarge* over = errors::As<BodyTooLarge>(resp.error());
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->cap, c.cap);
    EXPECT_EQ(over->status, 502);
    EXPECT_EQ(over->head, big.substr(0, c.wantHead));
    // A refused body still proves that the server got the request.
    EXPECT_TRUE(MayHaveArrived(resp.error()));
  }
  EXPECT_EQ(NewRequest(Background(), "GET", srv.url())->maxBodyBytes, kMaxBodyBytes);
}

TEST(ClientTest, BodyCutShortKeepsWhatArrived) {
  // Announces 100 bytes but carries 9. The head arrived complete, so Do succeeds, and the break
  // shows up in bodyErr beside the 9 bytes.
  httptest::RawResponder raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":1");
  auto resp = Client::Shared().Do(*NewRequest(Background(), "GET", raw.url() + "/x"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"code\":1");
  EXPECT_TRUE(resp->bodyErr);
}

// Without a status line there is no response head, so Do itself fails instead of returning a
// Response with bodyErr set.
TEST(ClientTest, ReplyThatIsNotHTTPIsATransportFailure) {
  httptest::RawResponder raw("hello\r\n\r\n");
  auto resp = Client::Shared().Do(*NewRequest(Background(), "GET", raw.url() + "/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + raw.url() + "/x\": "));
}

}  // namespace
}  // namespace brimwell::httpclient
