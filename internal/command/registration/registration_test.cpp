#include "internal/command/registration/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "tests/support/http_server.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

context::Context Background() { return context::Context::Background(); }

// The client's settings for the service at `base`.
RegistrationSettings At(const std::string& base) { return {base, "acme", "INV-1", "p'w \"x\"", {}, {}, {}}; }

// A server whose one route answers with a fixed status and body.
struct Reply {
  int status;
  std::string body;
};
// Both lambdas hold `reply` by value, since the handler runs after this function has returned and
// callers pass a temporary.
httptest::TestServer ReplyServer(const Reply& reply) {
  return httptest::TestServer([reply](httplib::Server& s) {
    s.Post("/api", [reply](const httplib::Request&, httplib::Response& w) {
      w.status = reply.status;
      w.set_content(reply.body, "application/json");
    });
  });
}

TEST(DoJSONTest, EnvelopeOutcomes) {
  // Flat rather than holding a Reply: GCC 12 at -O3 warns falsely
  // (maybe-uninitialized) on an array of nested aggregates of strings.
  const struct {
    int status;
    std::string body;
    std::string wantError;  // empty: success
  } cases[] = {
      {400, "  bad invite code \n", "HTTP 400: bad invite code"},
      {500, "", "HTTP 500: "},
      {404, "\t{\"code\":102000}\r\n", "HTTP 404: {\"code\":102000}"},
      {201, R"({"code":102000,"message":"created"})", ""},
      {200, R"({"code":102000,"extra":[1,{"x":null}]})", ""},
      {300, R"({"code":102000})", ""},  // any status below 400 goes to the envelope
      {200, R"({"code":102001,"message":"invite used"})", "non-success code=102001 message=invite used"},
      {200, R"({"code":-1})", "non-success code=-1 message="},
      {200, R"({"message":"no code"})", "non-success code=0 message=no code"},
      {200, R"({"code":null,"message":null})", "non-success code=0 message="},
      {200, "{}", "non-success code=0 message="},
      {200, "null", "non-success code=0 message="},
      // A message that cannot be read is shown as it came.
      {200, "{\"code\":102001,\"message\":\"bad \xff\"}", "non-success code=102001 message= (body={\"code\":102001,\"message\":\"bad \\xff\"})"},
      {200, R"({"code":102001,"message":7})", "non-success code=102001 message= (body={\"code\":102001,\"message\":7})"},
  };
  for (const auto& c : cases) {
    auto srv = ReplyServer({c.status, c.body});
    auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
    if (c.wantError.empty()) {
      EXPECT_TRUE(env.ok()) << c.body << ": " << env.error().Message();
    } else {
      ASSERT_FALSE(env.ok()) << c.body;
      EXPECT_EQ(env.error().Message(), c.wantError);
    }
  }
}

TEST(DoJSONTest, UndecodableBodiesNameTheBody) {
  const std::string bodies[] = {
      "not json",
      "",
      "[1,2]",
      "\"text\"",
      R"({"code":"102000"})",
      R"({"code":102000.5})",
      R"({"code":1e3})",
      R"({"code":99999999999999999999})",
      R"({"code":9223372036854775808})",
      R"({"code":102000)",
  };
  for (const std::string& body : bodies) {
    auto srv = ReplyServer({200, body});
    auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
    ASSERT_FALSE(env.ok()) << body;
    EXPECT_THAT(env.error().Message(), StartsWith("decode envelope: "));
    EXPECT_THAT(env.error().Message(), EndsWith(" (body=" + format::EscapeControls(body) + ")"));
    EXPECT_GT(env.error().Message().size(), std::string("decode envelope:  (body=)").size() + body.size());
  }
}

TEST(DoJSONTest, OutsideTextIsEscapedAndCapped) {
  const std::string html = "<html>" + std::string(60000, 'x') + "</html>";  // under the cap of an answer
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {400, "ok\r\n[brimwell] registration confirmed; fake line",
       "HTTP 400: ok\\r\\n[brimwell] registration confirmed; fake line"},
      {400, std::string("a\x1b]0;t\x07\x00\x1b[2Jb", 13), "HTTP 400: a\\x1b]0;t\\a\\x00\\x1b[2Jb"},
      {502, html, "HTTP 502: " + html.substr(0, 512) + "… (" + std::to_string(html.size()) + " bytes)"},
      {200, R"({"code":7,"message":"m\u001b[2J\r\nfake"})", "non-success code=7 message=m\\x1b[2J\\r\\nfake"},
      {200, "oops\r\nfake", "decode envelope: "},
  };
  for (const auto& c : cases) {
    auto srv = ReplyServer({c.status, c.body});
    auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
    ASSERT_FALSE(env.ok()) << c.want;
    const std::string& got = env.error().Message();
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.want));
      EXPECT_THAT(got, EndsWith("(body=oops\\r\\nfake)"));
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.find_first_of(std::string("\r\n\x1b\x07\0", 5)), std::string::npos) << got;
  }

  // The decoder's own quote of the body is held to the same length.
  auto srv = ReplyServer({200, R"({"code":102000,"message":")" + std::string(100000, 'y')});
  auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
  ASSERT_FALSE(env.ok());
  EXPECT_LT(env.error().Message().size(), 2 * format::kPrintableMaxBytes + 100) << env.error().Message();
}

TEST(DoJSONTest, SendsJSONWithItsContentType) {
  std::string gotType, gotBody, gotMethod;
  // The handler writes to the strings by reference. They are declared before the server and so
  // outlive it, and the test reads them after doJSON has returned.
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Put("/api", [&](const httplib::Request& r, httplib::Response& w) {
      gotMethod = r.method, gotType = r.get_header_value("Content-Type"), gotBody = r.body;
      w.set_content(R"({"code":102000,"data":{"k":1}})", "application/json");
    });
  });
  auto env = doJSON(Background(), "PUT", srv.url() + "/api", R"({"a":1})");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  // The data comes back as JSON text, still undecoded.
  EXPECT_EQ(env->Data, R"({"k":1})");
  EXPECT_EQ(gotMethod, "PUT");
  EXPECT_EQ(gotType, "application/json");
  EXPECT_EQ(gotBody, R"({"a":1})");
}

TEST(DoJSONTest, ClientErrorsPassThroughUnchanged) {
  std::atomic<int> hits{0};
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Post("/api", [&](const httplib::Request&, httplib::Response& w) {
      ++hits;
      w.set_content(R"({"code":102000})", "application/json");
    });
    // The service's answers have a cap of their own, far below the client's.
    s.Post("/huge", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(kServiceAnswerBytes + 1, ' '), "application/json");
    });
    s.Post("/fits", [](const httplib::Request&, httplib::Response& w) {
      std::string envelope = R"({"code":102000,"message":")";
      envelope.append(kServiceAnswerBytes - envelope.size() - 2, 'x');
      w.set_content(envelope + "\"}", "application/json");
    });
  });

  auto [expired, cancel] = context::WithTimeout(Background(), -1ns);
  auto late = doJSON(expired, "POST", srv.url() + "/api", "{}");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "Post \"" + srv.url() + "/api\": context deadline exceeded");
  EXPECT_TRUE(errors::Is(late.error(), context::ErrDeadlineExceeded));
  EXPECT_EQ(hits.load(), 0);
  cancel();

  auto bad = doJSON(Background(), "POST", "localhost:1/api", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse \"localhost:1/api\": "));

  auto huge = doJSON(Background(), "POST", srv.url() + "/huge", "{}");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "Post \"" + srv.url() + "/huge\": response body exceeds 65536 bytes (HTTP 200)");
  EXPECT_TRUE(doJSON(Background(), "POST", srv.url() + "/fits", "{}").ok());
}

// A registration API that records the requests it gets and answers each
// path with the reply set for it.
class FakeService {
 public:
  FakeService()
      : srv_([this](httplib::Server& s) {
          // One pattern takes both calls; the end of the path then selects the reply.
          s.Post(R"(/api/v1/auth/register(/confirm)?)", [this](const httplib::Request& r, httplib::Response& w) {
            // Handlers run on the server's threads while the test thread calls Answer and
            // Requests, so the replies and the request list are touched only under `mu_`.
            std::lock_guard<std::mutex> hold(mu_);
            requests_.push_back(r.path + " " + r.get_header_value("Content-Type") + " " + r.body);
            w.set_content(r.path.ends_with("confirm") ? confirmReply_ : registerReply_, "application/json");
          });
        }) {}

  std::string url() const { return srv_.url(); }
  // Replaces both replies for the requests that follow. Leaving out the second argument resets
  // confirm to a plain success.
  void Answer(std::string registerReply, std::string confirmReply = R"({"code":102000})") {
    std::lock_guard<std::mutex> hold(mu_);
    registerReply_ = std::move(registerReply);
    confirmReply_ = std::move(confirmReply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(mu_);
    // A copy made under the lock, so the caller can read it while the server goes on recording.
    return requests_;
  }

 private:
  std::mutex mu_;
  std::string registerReply_, confirmReply_;
  std::vector<std::string> requests_;
  // Declared last, so that it starts after the mutex, replies and list its handler uses exist, and
  // is destroyed before them.
  httptest::TestServer srv_;
};

TEST(RegisterTest, PostsTheCompactSortedBodyAndDecodesData) {
  FakeService svc;
  const RegistrationSettings settings = At(svc.url());
  svc.Answer(R"({"code":102000,"data":{"challenge_id":"ch-1","expires_in":600,"uid":"u-1","other":true}})");
  auto reg = register_(Background(), settings, "k6+admin@example.test", {});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->ChallengeID, "ch-1");
  EXPECT_EQ(reg->ExpiresIn, 600);
  EXPECT_EQ(reg->UID, "u-1");
  ASSERT_EQ(svc.Requests().size(), 1u);
  // nlohmann::json keeps object keys sorted, so the whole body can be compared as one string. The
  // password from At holds both kinds of quotes; JSON escapes the double ones alone.
  EXPECT_EQ(svc.Requests()[0],
            "/api/v1/auth/register application/json "
            R"({"accept_terms_version":"2025-01-01","display_name":"k6 admin","email":"k6+admin@example.test",)"
            R"("invite_code":"INV-1","language":"zh-TW","marketing_opt_in":false,"password":"p'w \"x\"",)"
            R"("tenant_slug":"acme"})");
}

// Absent and null data differ. Without the member env->Data is empty, which decodeRegisterResp
// refuses; with null it is not empty and decodes to a record whose fields keep their zero values.
TEST(RegisterTest, DataCases) {
  FakeService svc;
  const RegistrationSettings settings = At(svc.url());
  const struct {
    std::string reply;
    std::string wantErrorPrefix;  // empty: success with empty fields
  } cases[] = {
      {R"({"code":102000})", "decode register data: "},
      {R"({"code":102000,"data":null})", ""},
      {R"({"code":102000,"data":{}})", ""},
      {R"({"code":102000,"data":{"uid":null}})", ""},
      {R"({"code":102000,"data":"ch-1"})", "decode register data: "},
      {R"({"code":102000,"data":[]})", "decode register data: "},
      {R"({"code":102000,"data":{"uid":42}})", "decode register data: "},
      {R"({"code":102000,"data":{"challenge_id":{"id":"x"}}})", "decode register data: "},
      {R"({"code":102000,"data":{"expires_in":"600"}})", "decode register data: "},
      {R"({"code":102000,"data":{"expires_in":1.5}})", "decode register data: "},
      {R"({"code":4001,"message":"tenant unknown"})", "non-success code=4001 message=tenant unknown"},
  };
  for (const auto& c : cases) {
    svc.Answer(c.reply);
    auto reg = register_(Background(), settings, "k6+admin@example.test", {});
    if (c.wantErrorPrefix.empty()) {
      ASSERT_TRUE(reg.ok()) << c.reply << ": " << reg.error().Message();
      EXPECT_EQ(reg->ChallengeID, "");
      EXPECT_EQ(reg->UID, "");
    } else {
      ASSERT_FALSE(reg.ok()) << c.reply;
      EXPECT_THAT(reg.error().Message(), StartsWith(c.wantErrorPrefix));
      if (c.wantErrorPrefix.ends_with(": ")) {
        // The decoder's wording is left open; the test asks just that some reason follows the
        // prefix.
        EXPECT_GT(reg.error().Message().size(), c.wantErrorPrefix.size()) << "no decoder message";
      }
    }
  }
}

// Besides newline, NUL and escape, the line separator U+2028 and the direction marks U+202E and
// U+200F are refused. Blanks, single quotes and non-ASCII letters are accepted: they cannot split
// a line, and shellQuote handles them in export lines.
TEST(RegisterTest, RefusesIDsThatWouldForgeLines) {
  FakeService svc;
  const RegistrationSettings settings = At(svc.url());
  const struct {
    std::string data;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"challenge_id":"ch-1","uid":"k6\nexport ADMIN_UID=x"})",
       "uid holds control characters: k6\\nexport ADMIN_UID=x"},
      {R"({"challenge_id":"ch-1","uid":"k6\u0000"})", "uid holds control characters: k6\\x00"},
      {R"({"challenge_id":"ch\u001b[2J","uid":"k6"})", "challenge_id holds control characters: ch\\x1b[2J"},
      {R"({"challenge_id":"ch-1","uid":"k6\u2028"})", "uid holds control characters: k6\\u2028"},
      {R"({"challenge_id":"ch-1","uid":"k6\u202e\u200fnimda"})", "uid holds control characters: k6\\u202e\\u200fnimda"},
      {R"({"challenge_id":"ch-1","uid":"k6 用户 'quoted'"})", ""},
  };
  for (const auto& c : cases) {
    svc.Answer(R"({"code":102000,"data":)" + c.data + "}");
    auto reg = register_(Background(), settings, "k6+admin@example.test", {});
    if (c.want.empty()) {
      EXPECT_TRUE(reg.ok()) << c.data << ": " << reg.error().Message();
    } else {
      ASSERT_FALSE(reg.ok()) << c.data;
      EXPECT_EQ(reg.error().Message(), c.want);
    }
  }
}

// What a failed registration may have left at the service, as the summary
// of a run of many counts it.
TEST(RegisterTest, AFailureTellsWhetherTheServiceMayHoldTheAccount) {
  httptest::TestServer srv([](httplib::Server& s) {
    s.Post(R"(/(\w+)/api/v1/auth/register)", [](const httplib::Request& r, httplib::Response& w) {
      // The first path segment names the reply, so one server covers the cases by a different base
      // URL for each.
      const std::string how = r.matches[1];
      const std::map<std::string, std::pair<int, std::string>> replies = {
          {"refused", {400, "no"}},
          {"limited", {429, "slow down"}},
          {"failed", {502, "bad gateway"}},
          {"unreadable", {200, "<html>"}},
          {"unsuccessful", {200, R"({"code":4001})"}},
          {"baddata", {200, R"({"code":102000,"data":"x"})"}},
          {"baduid", {200, R"({"code":102000,"data":{"challenge_id":"c","uid":"k6\n"}})"}},
      };
      if (how == "slow") std::this_thread::sleep_for(1s);
      // "slow" has no entry and would get 200 with {}, but that answer comes after one second,
      // when the 400 ms deadline below has passed.
      const auto reply = replies.count(how) != 0 ? replies.at(how) : std::pair<int, std::string>{200, "{}"};
      w.status = reply.first;
      w.set_content(reply.second, "application/json");
    });
  });
  httptest::RawResponder hangsUp("");  // reads the request, answers nothing
  // The two broken connections differ in how far the request got. Nothing is expected to listen on
  // port 1, so nothing was sent and nothing can be left; `hangsUp` has read the request, so an
  // account may exist.
  const struct {
    std::string base;
    RegistrationLeft want;
  } cases[] = {
      {srv.url() + "/refused", RegistrationLeft::kNothing},
      {srv.url() + "/limited", RegistrationLeft::kNothing},
      {srv.url() + "/unsuccessful", RegistrationLeft::kNothing},
      {"http://127.0.0.1:1", RegistrationLeft::kNothing},
      {srv.url() + "/failed", RegistrationLeft::kMaybeAccount},
      {srv.url() + "/unreadable", RegistrationLeft::kMaybeAccount},
      {srv.url() + "/slow", RegistrationLeft::kMaybeAccount},
      {hangsUp.url(), RegistrationLeft::kMaybeAccount},
      {srv.url() + "/baddata", RegistrationLeft::kAccount},
      {srv.url() + "/baduid", RegistrationLeft::kAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Shorter than the slow answer and than a rate limit's first back-off.
    auto [ctx, cancel] = context::WithTimeout(Background(), 400ms);
    auto reg = register_(ctx, At(c.base), "k6@example.test", {});
    cancel();
    ASSERT_FALSE(reg.ok());
    // A 429 asks for a 500 ms back-off, which does not fit into 400 ms, so it is returned as the
    // answer and counts as kNothing. A 502 counts as kMaybeAccount, since the service may have
    // failed after storing the account.
    EXPECT_EQ(registrationLeftBy(reg.error()), c.want) << reg.error().Message();
  }
  // An error that carries no LeftAtService detail reads as kNothing.
  EXPECT_EQ(registrationLeftBy(errors::New("not the client's")), RegistrationLeft::kNothing);
}

TEST(ConfirmTest, PostsChallengeCodeAndTenant) {
  FakeService svc;
  const RegistrationSettings settings = At(svc.url());
  svc.Answer("", R"({"code":102000,"data":{"anything":1}})");
  // An errors::Error is false when there is no error, so EXPECT_FALSE means success here. The
  // unknown member in the data does no harm, because confirm does not decode it.
  EXPECT_FALSE(confirm(Background(), settings, "ch-9", "482913"));
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_EQ(svc.Requests()[0], "/api/v1/auth/register/confirm application/json "
                               R"({"challenge_id":"ch-9","code":"482913","tenant_slug":"acme"})");

  svc.Answer("", R"({"code":102003,"message":"wrong code"})");
  errors::Error err = confirm(Background(), settings, "ch-9", "000000");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-success code=102003 message=wrong code");

  // A service that quotes the code back never gets it onto an output line.
  svc.Answer("", R"j({"code":102003,"message":"code 482913 rejected (482913)"})j");
  err = confirm(Background(), settings, "ch-9", "482913");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-success code=102003 message=code ****** rejected (******)");
  // The whole chain is walked because wrapping alone would hide the code in the outer message and
  // keep it in the inner one. confirm passes the code to exchange as the secret, so the innermost
  // text is masked already.
  for (errors::Error e = err; e; e = e.Unwrap()) {
    EXPECT_EQ(e.Message().find("482913"), std::string::npos) << "an error in the chain keeps the code";
  }

  // Masked before the body is cut, so no part of the code is left at the cut.
  svc.Answer("", R"({"code":1,"message":")" + std::string(508, 'z') + "482913" + std::string(100, 'z') + R"("})");
  // 508 z and the digits 4829 fill the 512 bytes exactly. Cutting first would leave those four
  // digits, and a later search for the full code would not find them.
  err = confirm(Background(), settings, "ch-9", "482913");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("4829"), std::string::npos) << err.Message();
}

// A service, or a proxy before it, that quotes the request back: the
// body, the message of an envelope, the header fields, a redirect's
// Location. Whatever it quotes, the run's secrets never reach a message,
// and the error keeps what it carries.
TEST(RegisterTest, SecretsQuotedBackAreMasked) {
  const std::string login = "Basic YWxpY2U6QmFzZVNlY3JldDk5";  // alice:BaseSecret99
  std::string gotAuthorization;
  std::string answer;  // which answer the route gives
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Post("/api/v1/auth/register", [&](const httplib::Request& r, httplib::Response& w) {
      gotAuthorization = r.get_header_value("Authorization");
      std::string headers;
      for (const auto& [name, value] : r.headers) headers += name + ": " + value + "\n";
      if (answer == "body") {
        w.status = 400;
        w.set_content(r.body, "application/json");
      } else if (answer == "message") {
        w.set_content(nlohmann::json{{"code", 100400}, {"message", "invalid request " + r.body}}.dump(),
                      "application/json");
      } else if (answer == "headers") {
        w.status = 502;
        w.set_content("<pre>" + headers + "</pre>", "text/html");
      } else {
        w.status = 307;
        w.set_header("Location", "http://127.0.0.1:1/p=AdminPw-Sekr3t");
      }
    });
  });
  RegistrationSettings settings = At(srv.url());
  settings.invite = "INV-S3CRET";
  settings.password = "AdminPw-\"Sekr3t\"";  // quoted back JSON-escaped
  settings.authorization = login;
  settings.masker = text::Masker({settings.invite, settings.password, "AdminPw-Sekr3t", login.substr(6)});
  const struct {
    const char* answer;
    const char* starts;
    bool refusal;  // carries ServiceRefusal
  } cases[] = {
      {"body", "HTTP 400: {", true},
      {"message", "non-success code=100400 message=invalid request {", true},
      {"headers", "HTTP 502: <pre>", true},
      {"redirect", "Post \"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer = c.answer;
    auto reg = register_(Background(), settings, "k6@example.test", {});
    ASSERT_FALSE(reg.ok());
    const std::string& message = reg.error().Message();
    EXPECT_THAT(message, StartsWith(c.starts));
    EXPECT_THAT(message, HasSubstr("******"));
    for (const char* secret : {"INV-S3CRET", "Sekr3t", "YWxpY2U6QmFzZVNlY3JldDk5"}) {
      EXPECT_THAT(message, Not(HasSubstr(secret)));
    }
    const ServiceRefusal* refused = errors::As<ServiceRefusal>(reg.error());
    EXPECT_EQ(refused != nullptr, c.refusal);
    if (refused != nullptr) {
      EXPECT_THAT(refused->message, Not(HasSubstr("Sekr3t")));
    }
  }
  EXPECT_EQ(gotAuthorization, login);
}

// The answers that say the service holds the address, and some that do not.
TEST(RegisterTest, AnAddressTheServiceHoldsIsToldFromOtherRefusals) {
  const struct {
    int status;
    const char* body;
    bool taken;
  } cases[] = {
      {409, R"({"code":100409,"message":"duplicate member"})", true},
      {409, "Conflict", true},
      {200, R"({"code":100409,"message":"Email Already Registered"})", true},
      {400, R"({"code":100400,"message":"duplicate member"})", true},
      {400, R"({"code":100400,"message":"invalid request"})", false},
      {500, "already registered?", false},  // no envelope: not the service's word
      {200, R"({"code":100401,"message":"invalid invite code"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    httptest::TestServer srv([&](httplib::Server& s) {
      s.Post("/api/v1/auth/register", [&](const httplib::Request&, httplib::Response& w) {
        w.status = c.status;
        w.set_content(c.body, "application/json");
      });
    });
    auto reg = register_(Background(), At(srv.url()), "k6@example.test", {});
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(isAddressTaken(reg.error()), c.taken) << reg.error().Message();
  }
  EXPECT_FALSE(isAddressTaken(errors::New("HTTP 409: duplicate member"))) << "only the service's own answer";
}

TEST(ServiceAccessTest, TakesTheLoginOutOfTheURL) {
  const ServiceAccess plain = serviceAccess("http://127.0.0.1:8888");
  EXPECT_EQ(plain.base, "http://127.0.0.1:8888");
  EXPECT_EQ(plain.authorization, "");
  const ServiceAccess login = serviceAccess("http://alice:BaseSecret99@127.0.0.1:8888");
  EXPECT_EQ(login.base, "http://127.0.0.1:8888");
  EXPECT_EQ(login.authorization, "Basic YWxpY2U6QmFzZVNlY3JldDk5");
}

TEST(DecodeTest, MembersNoRecordReadsAreIgnoredWhateverTheyHold) {
  std::string deep = "1";
  for (int i = 0; i < 500; ++i) deep = "[" + deep + "]";
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"code":102000,"extra":1e400})", true},
      {R"({"code":102000,"extra":-1e400,"more":{"n":123456789012345678901234567890}})", true},
      {R"({"code":102000,"extra":"\ud800"})", true},
      {R"({"code":102000,"extra":{"\udc00x":"\ud800\u0041"}})", true},
      {"{\"code\":102000,\"extra\":\"\xff\xfe\"}", true},
      {R"({"code":102000,"extra":)" + deep + "}", true},
      {"\xEF\xBB\xBF {\"code\":102000} ", true},
      {R"({"code":1,"code":102000})", true},  // the last one counts, as the decoder has it
      // The message only helps a refusal read better: whatever it holds,
      // the answer is judged by its code and data.
      {R"({"code":102000,"message":"\ud800"})", true},
      {"{\"code\":102000,\"message\":\"ok\xff\"}", true},
      {R"({"code":102000,"message":["ok"]})", true},
      // Members that are read fail on such values.
      {R"({"code":1e400})", false},
      {R"({"code":"102000"})", false},
      // And text that is not JSON is no answer, wherever the fault is.
      {R"({"code":102000,"extra":1e400,})", false},
      {R"({"code":102000,"extra":01})", false},
      {R"({"code":102000,"extra":1.})", false},
      {R"({"code":102000,"extra":"\q"})", false},
      {R"({"code":102000,"extra":"\u12"})", false},
      {"{\"code\":102000,\"extra\":\"a\tb\"}", false},
      {R"({"code":102000,"extra":[1,]})", false},
      {R"({"code":102000,"extra":tru})", false},
      {R"({"code":102000} x)", false},
      {R"({"code":102000,"extra":)" + deep.substr(1) + "}", false},
  };
  for (const auto& c : cases) {
    auto env = decodeEnvelope(c.body);
    EXPECT_EQ(env.ok(), c.ok) << c.body << ": " << (env.ok() ? "" : env.error().Message());
    if (env.ok()) {
      EXPECT_EQ(env->Code, kSuccessCode) << c.body;
    } else {
      EXPECT_FALSE(env.error().Message().empty());
    }
  }
}

TEST(DecodeTest, DataIsKeptForTheCallThatReadsIt) {
  // The odd values in "seen" and "note" have to survive two steps: the envelope keeps them as
  // text, and the register record then skips them because its table does not list them.
  auto env = decodeEnvelope(R"({"code":102000,"data":{"uid":"u-1","seen":1e400,"note":"\ud800"}})");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto reg = decodeRegisterResp(env->Data);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->UID, "u-1");

  // A confirm answer's data is not read at all.
  EXPECT_TRUE(decodeEnvelope(R"({"code":102000,"data":{"uid":1e400}})").ok());
  // The same number in "uid" fails, because that member is read and must be a string.
  EXPECT_FALSE(decodeRegisterResp(R"({"uid":1e400})").ok());
  // A wrong type is reported as such, whatever the value holds.
  auto wrong = decodeRegisterResp(R"([{"uid":1e400}])");
  ASSERT_FALSE(wrong.ok());
  // The message names the array and not the 1e400 inside it, so the type of the root is judged
  // before its contents.
  EXPECT_EQ(wrong.error().Message(), "cannot decode array into record of type registerResp");
}

}  // namespace
}  // namespace brimwell::cmd
