/*
 * Exercises the registration calls, the mailbox poll and the JSON decoders, with small HTTP
 * servers run by the tests taking the place of the real services. Settings are process-wide, so a
 * test of register_, confirm or noteMailbox first points them at its own server through UseServers
 * or parseArgs. FakeService replays the replies set for it and records what it is sent;
 * FakeMailbox counts searches and leaves the answer to a callback. The poll tests build a
 * RunMailbox with Unnoted, or take one from noteMailbox, and hand it to pollOTP. Failures are
 * checked mainly by message text, so rewording an error means changing the tests too.
 */
#include "cmd/brimwell/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/brimwell/mail_text.hpp"
#include "cmd/brimwell/settings.hpp"
#include "internal/library/httpclient/httpclient.hpp"
#include "tests/support/http_server.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

context::Context Background() { return context::Context::Background(); }

// Points the process-wide settings at the given servers, as the command line would.
void UseServers(const std::string& base, const std::string& mailhog) {
  // An error converts to true, so ASSERT_FALSE means that the arguments were accepted. A fatal
  // assertion in a helper returns from the helper alone: after a failure here the calling test
  // still goes on. The plus sign, quotes and space in the values turn up again in the request body
  // that RegisterTest compares.
  ASSERT_FALSE(parseArgs({"-base", base, "-mailhog", mailhog, "-tenant", "acme", "-invite", "INV-1", "-email",
                          "k6+admin@example.test", "-password", "p'w \"x\""}));
}

// A server whose one route answers with a fixed status and body.
struct Reply {
  int status;
  std::string body;
};
// Both lambdas capture the reply by value, because callers pass a temporary that is gone by the
// time a request arrives. POST to /api is the one route.
httptest::TestServer ReplyServer(const Reply& reply) {
  return httptest::TestServer([reply](httplib::Server& s) {
    s.Post("/api", [reply](const httplib::Request&, httplib::Response& w) {
      w.status = reply.status;
      w.set_content(reply.body, "application/json");
    });
  });
}

// Pins the order of the checks. A status of 400 or above fails before the body is decoded, so the
// 404 that carries a success code is still an error, quoted with its outer white space trimmed.
// Below 400 the code decides. A missing or null code stays 0, which is not 102000, so `{}` and
// `null` end as non-success answers and not as decoding errors.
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
  };
  for (const auto& c : cases) {
    auto srv = ReplyServer({c.status, c.body});
    auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(env.ok()) << c.body << ": " << env.error().Message();
    } else {
      ASSERT_FALSE(env.ok()) << c.body;
      EXPECT_EQ(env.error().Message(), c.wantError);
    }
  }
}

// The bodies fail at different steps: text that is not JSON, a top level that is not an object,
// and members of the wrong type. 1e3 is a whole number, but the JSON library reads it as floating
// point and readInt64 refuses that. 9223372036854775808 is one above the int64 maximum: it parses
// as unsigned and is stopped by the range check. 99999999999999999999 does not fit uint64 either
// and becomes floating point.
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
      R"({"code":102000,"message":5})",
      R"({"code":102000,"message":["a"]})",
      "{\"code\":102000,\"message\":\"\xff\xfe\"}",
      R"({"code":102000)",
  };
  for (const std::string& body : bodies) {
    auto srv = ReplyServer({200, body});
    auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
    ASSERT_FALSE(env.ok()) << body;
    EXPECT_THAT(env.error().Message(), StartsWith("decode envelope: "));
    EXPECT_THAT(env.error().Message(), EndsWith(" (body=" + format::EscapeControls(body) + ")"));
    // For a body that needs no escaping, the fixed text and the body make up exactly the size on
    // the right. A longer message proves that the decoder's own reason stands between them.
    EXPECT_GT(env.error().Message().size(), std::string("decode envelope:  (body=)").size() + body.size());
  }
}

// Text from a server ends up in error messages, so line breaks and terminal escapes in it must
// come out as visible characters on a single line. The rule covers the body of a failed status,
// the message of a decoded envelope and the body quoted after a decoding error.
TEST(DoJSONTest, OutsideTextIsEscapedAndCapped) {
  // 10 << 20 is 10485760 characters, and the two tags add 13, so the message has to report
  // 10485773 bytes while showing the first 512.
  const std::string html = "<html>" + std::string(10 << 20, 'x') + "</html>";
  const struct {
    int status;
    // A `want` that ends in ": " is a prefix, as the decoder's reason follows it; the others are
    // the whole message. The case with a zero byte passes its length, 13, because a string made
    // from the bare literal would end at that byte.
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
    // The length 5 keeps the zero byte in the set of characters searched for; without it the set
    // would end after the bell character.
    EXPECT_EQ(got.find_first_of(std::string("\r\n\x1b\x07\0", 5)), std::string::npos) << got;
  }

  // The decoder's own quote of the body is held to the same length.
  auto srv = ReplyServer({200, R"({"code":102000,"message":")" + std::string(100000, 'y')});
  auto env = doJSON(Background(), "POST", srv.url() + "/api", "{}");
  ASSERT_FALSE(env.ok());
  // The body is an unterminated string of 100000 characters. It may be quoted twice, by the
  // decoder and in "(body=...)", hence twice the cap, with 100 bytes left for the fixed text
  // around the quotes.
  EXPECT_LT(env.error().Message().size(), 2 * format::kPrintableMaxBytes + 100) << env.error().Message();
}

TEST(DoJSONTest, SendsJSONWithItsContentType) {
  // Declared before the server, whose handler writes to them by reference, so that they are
  // destroyed after it. The handler fills them before it answers, so they hold the request once
  // doJSON has returned a good result.
  std::string gotType, gotBody, gotMethod;
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Put("/api", [&](const httplib::Request& r, httplib::Response& w) {
      gotMethod = r.method, gotType = r.get_header_value("Content-Type"), gotBody = r.body;
      w.set_content(R"({"code":102000,"data":{"k":1}})", "application/json");
    });
  });
  auto env = doJSON(Background(), "PUT", srv.url() + "/api", R"({"a":1})");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->Data, R"({"k":1})");
  EXPECT_EQ(gotMethod, "PUT");
  EXPECT_EQ(gotType, "application/json");
  EXPECT_EQ(gotBody, R"({"a":1})");
}

// Three failures of the HTTP client, a passed deadline, an address that does not parse and a body
// over the limit, must reach the caller in the client's own words, without the "decode envelope: "
// prefix.
TEST(DoJSONTest, ClientErrorsPassThroughUnchanged) {
  std::atomic<int> hits{0};
  httptest::TestServer srv([&](httplib::Server& s) {
    s.Post("/api", [&](const httplib::Request&, httplib::Response& w) {
      ++hits;
      w.set_content(R"({"code":102000})", "application/json");
    });
    s.Post("/huge", [](const httplib::Request&, httplib::Response& w) {
      // One byte over the limit, and all spaces: were the limit not applied, the body would fail
      // as JSON instead, and the check for "exceeds" below would catch that.
      w.set_content(std::string(httpclient::kMaxBodyBytes + 1, ' '), "application/json");
    });
  });

  // A negative timeout gives a context that has already expired. The hit count of 0 further down
  // shows that no request went out.
  auto [expired, cancel] = context::WithTimeout(Background(), -1ns);
  auto late = doJSON(expired, "POST", srv.url() + "/api", "{}");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "Post \"" + srv.url() + "/api\": context deadline exceeded");
  // The message alone could be a copy of the text. This checks that the deadline error can still
  // be recognised inside the error that names the request.
  EXPECT_TRUE(errors::Is(late.error(), context::ErrDeadlineExceeded));
  EXPECT_EQ(hits.load(), 0);
  cancel();

  auto bad = doJSON(Background(), "POST", "localhost:1/api", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse \"localhost:1/api\": "));

  auto huge = doJSON(Background(), "POST", srv.url() + "/huge", "{}");
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().Message(), StartsWith("Post \"" + srv.url() + "/huge\": "));
  EXPECT_THAT(huge.error().Message(), HasSubstr("exceeds"));
}

// A registration API that records the requests it gets and answers each
// path with the reply set for it.
class FakeService {
 public:
  FakeService()
      : srv_([this](httplib::Server& s) {
          // The optional group lets one handler take both the register and the confirm path. A
          // request is recorded as path, Content-Type and body joined by single spaces, the form
          // the tests compare with, so a missing header would show up as two spaces in a row.
          s.Post(R"(/api/v1/auth/register(/confirm)?)", [this](const httplib::Request& r, httplib::Response& w) {
            std::lock_guard<std::mutex> hold(mu_);
            requests_.push_back(r.path + " " + r.get_header_value("Content-Type") + " " + r.body);
            w.set_content(r.path.ends_with("confirm") ? confirmReply_ : registerReply_, "application/json");
          });
        }) {}

  std::string url() const { return srv_.url(); }
  // Replaces both replies at once: a call that names only the register reply also sets the confirm
  // reply back to plain success.
  void Answer(std::string registerReply, std::string confirmReply = R"({"code":102000})") {
    std::lock_guard<std::mutex> hold(mu_);
    registerReply_ = std::move(registerReply);
    confirmReply_ = std::move(confirmReply);
  }
  // Returns a copy made under the lock, because the handler may append to the list from a server
  // thread while the test reads the result.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(mu_);
    return requests_;
  }

 private:
  // Guards the two replies and the request list, which the handler and the test use from different
  // threads.
  std::mutex mu_;
  std::string registerReply_, confirmReply_;
  std::vector<std::string> requests_;
  // Has to stay the last member. Members are built in order and destroyed in reverse, so the
  // server comes up after the mutex, replies and list its handler uses, and goes away before them.
  httptest::TestServer srv_;
};

// The body is compared byte for byte, with sorted keys and no spaces between members.
// accept_terms_version, display_name, language and marketing_opt_in are not given by UseServers,
// so the expected text pins what the program fills in by itself. The additional member "other" in
// the answer must not disturb the decoding.
TEST(RegisterTest, PostsTheCompactSortedBodyAndDecodesData) {
  FakeService svc;
  UseServers(svc.url(), "http://127.0.0.1:1");
  svc.Answer(R"({"code":102000,"data":{"challenge_id":"ch-1","expires_in":600,"uid":"u-1","other":true}})");
  auto reg = register_(Background());
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->ChallengeID, "ch-1");
  EXPECT_EQ(reg->ExpiresIn, 600);
  EXPECT_EQ(reg->UID, "u-1");
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_EQ(svc.Requests()[0],
            "/api/v1/auth/register application/json "
            R"({"accept_terms_version":"2025-01-01","display_name":"k6 admin","email":"k6+admin@example.test",)"
            R"("invite_code":"INV-1","language":"zh-TW","marketing_opt_in":false,"password":"p'w \"x\"",)"
            R"("tenant_slug":"acme"})");
}

// Missing data and null data differ. Without the member, decodeEnvelope leaves Data empty, and
// empty text is not JSON, so the second decode fails. With null, Data holds the text "null", which
// decodes to a record whose fields keep their zero values. A non-success code ends the call before
// the data is looked at.
TEST(RegisterTest, DataCases) {
  FakeService svc;
  UseServers(svc.url(), "http://127.0.0.1:1");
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
    auto reg = register_(Background());
    if (c.wantErrorPrefix.empty()) {
      ASSERT_TRUE(reg.ok()) << c.reply << ": " << reg.error().Message();
      EXPECT_EQ(reg->ChallengeID, "");
      EXPECT_EQ(reg->UID, "");
    } else {
      ASSERT_FALSE(reg.ok()) << c.reply;
      EXPECT_THAT(reg.error().Message(), StartsWith(c.wantErrorPrefix));
      // A prefix ending in ": " announces a reason, so something has to follow it. The non-success
      // message is already complete and is left out of this check.
      if (c.wantErrorPrefix.ends_with(": ")) {
        EXPECT_GT(reg.error().Message().size(), c.wantErrorPrefix.size()) << "no decoder message";
      }
    }
  }
}

// An ID with a line break could start an output line of its own, like the export in the first
// case, so register_ refuses it even though the answer decoded well. More than the ASCII controls
// count: the line separator U+2028 and the direction marks U+202E and U+200F are refused too.
// Spaces, quotes and Chinese characters pass. The refusal quotes the ID in escaped form.
TEST(RegisterTest, RefusesIDsThatWouldForgeLines) {
  FakeService svc;
  UseServers(svc.url(), "http://127.0.0.1:1");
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
    auto reg = register_(Background());
    if (c.want.empty()) {
      EXPECT_TRUE(reg.ok()) << c.data << ": " << reg.error().Message();
    } else {
      ASSERT_FALSE(reg.ok()) << c.data;
      EXPECT_EQ(reg.error().Message(), c.want);
    }
  }
}

// confirm gives back an error that is false on success, and the content of the answer's data does
// not matter to it. The rest of the test holds it to a second rule: the code passed in must not
// appear in an error, even when the service repeats it.
TEST(ConfirmTest, PostsChallengeCodeAndTenant) {
  FakeService svc;
  UseServers(svc.url(), "http://127.0.0.1:1");
  svc.Answer("", R"({"code":102000,"data":{"anything":1}})");
  EXPECT_FALSE(confirm(Background(), "ch-9", "482913"));
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_EQ(svc.Requests()[0], "/api/v1/auth/register/confirm application/json "
                               R"({"challenge_id":"ch-9","code":"482913","tenant_slug":"acme"})");

  svc.Answer("", R"({"code":102003,"message":"wrong code"})");
  errors::Error err = confirm(Background(), "ch-9", "000000");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-success code=102003 message=wrong code");

  // A service that quotes the code back never gets it onto an output line.
  svc.Answer("", R"j({"code":102003,"message":"code 482913 rejected (482913)"})j");
  err = confirm(Background(), "ch-9", "482913");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-success code=102003 message=code ****** rejected (******)");
  // Walks down through the wrapped errors, since a caller could print an inner one. Masking the
  // outermost message alone would not pass.
  for (errors::Error e = err; e; e = e.Unwrap()) {
    EXPECT_EQ(e.Message().find("482913"), std::string::npos) << "an error in the chain keeps the code";
  }

  // Masked before the body is cut, so no part of the code is left at the cut.
  svc.Answer("", R"({"code":1,"message":")" + std::string(508, 'z') + "482913" + std::string(100, 'z') + R"("})");
  // The numbers put the code across the cut. After 508 letters its first four digits fill bytes
  // 509 to 512, the last ones shown, so cutting before masking would leave "4829" at the end,
  // where a search for all six digits no longer finds a match.
  err = confirm(Background(), "ch-9", "482913");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("4829"), std::string::npos) << err.Message();
}

// A code is six digits with no letter, digit or underscore touching them, which is why x123456,
// 123456_ and 1234567 do not count. Texts are tried in order and the first one with a match
// settles it: 111111 wins over 222222 in a later text, and 333333 over 444444 further right in the
// same one.
TEST(CodeInTest, LeftmostCodeOfTheFirstTextWithOne) {
  const struct {
    std::vector<std::string> texts;
    std::optional<std::string> want;
  } cases[] = {
      {{"Your verification code is 482913."}, "482913"},
      {{"no code here", "code 1234567", "code 111111", "code 222222"}, "111111"},
      {{"333333 and 444444"}, "333333"},
      {{"x123456", "123456_", "1234567"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codeIn(c.texts), c.want) << ::testing::PrintToString(c.texts);
}

TEST(DecodeMailhogListTest, ReadsItemsAndToleratesNulls) {
  auto list = decodeMailhogList(
      R"({"total":3,"count":3,"start":0,"items":[)"
      R"({"ID":"1@mailhog.example","Content":{"Headers":{"Subject":["s"]},"Body":"code 482913.","Size":230},)"
      R"("Created":"2026-12-20T05:39:28.472993414Z","MIME":null,"Raw":{"To":["k6+admin@example.test"]}},)"
      R"(null,{"Content":null}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // A null item is kept as an empty one and not dropped, so three entries in the answer give three
  // items and the positions still agree.
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[0].ID, "1@mailhog.example");
  EXPECT_EQ(list->Items[0].Content.Body, "code 482913.");
  EXPECT_EQ(list->Items[0].Created, "2026-12-20T05:39:28.472993414Z");
  EXPECT_EQ(list->Items[0].Raw.To, std::vector<std::string>{"k6+admin@example.test"});
  EXPECT_EQ(list->Items[1].Content.Body, "");

  // The first five have a wrong type in a member that must be readable: the list, an item, Body,
  // Content and Created. The last is not JSON, so decodeMailhogList fails on it with the full
  // shape and again with the reduced one.
  for (const char* bad : {R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"Content":{"Body":7}}]})",
                          R"({"items":[{"Content":"x"}]})", R"({"items":[{"Created":1}]})", "<html>"}) {
    EXPECT_FALSE(decodeMailhogList(bad).ok()) << bad;
  }
  EXPECT_TRUE(decodeMailhogList(R"({"items":null})").ok());
  EXPECT_TRUE(decodeMailhogList("{}").ok());
}

// The JSON library refuses 1e400, which overflows a double, as well as a lone surrogate and
// invalid UTF-8. Such values pass in unread members because project leaves those members out
// before json::parse runs. The syntax of the skipped text is still checked, so a trailing comma,
// 01 or a raw tab fails the whole answer.
TEST(DecodeTest, MembersNoRecordReadsAreIgnoredWhateverTheyHold) {
  std::string deep = "1";
  // Builds 500 arrays around a 1. With the object around them the body is 501 levels deep, still
  // within kMaxNesting of 512. Dropping the first bracket, as the last case does, leaves one
  // closing bracket too many.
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
      // Members that are read fail on such values.
      {R"({"code":1e400})", false},
      {R"({"code":102000,"message":"\ud800"})", false},
      {"{\"code\":102000,\"message\":\"\xff\"}", false},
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

// Data passes through two decodes. The envelope keeps it as text without judging what is inside,
// and decodeRegisterResp then reads just the members its shape lists, so the unreadable "seen" and
// "note" do no harm in either step.
TEST(DecodeTest, DataIsKeptForTheCallThatReadsIt) {
  auto env = decodeEnvelope(R"({"code":102000,"data":{"uid":"u-1","seen":1e400,"note":"\ud800"}})");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto reg = decodeRegisterResp(env->Data);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->UID, "u-1");

  // A confirm answer's data is not read at all.
  EXPECT_TRUE(decodeEnvelope(R"({"code":102000,"data":{"uid":1e400}})").ok());
  EXPECT_FALSE(decodeRegisterResp(R"({"uid":1e400})").ok());
  // A wrong type is reported as such, whatever the value holds.
  auto wrong = decodeRegisterResp(R"([{"uid":1e400}])");
  // The number inside the array would make json::parse throw. The type error shows that the
  // content of a value of the wrong kind does not get that far.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "cannot decode array into record of type registerResp");
}

TEST(DecodeTest, UnreadMembersOfAMailboxAnswerCannotHideTheCode) {
  auto list = decodeMailhogList(
      R"({"count":1e400,"items":[{"ID":"1","From":"\ud800","Content":{"Headers":{"X-Big":[1e400],)"
      R"("Subject":["\udfff"]},"Body":"code 482913.","Size":1e400},"Raw":{"Data":"\ud800"}}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(codeIn(searchTexts(list->Items[0])), "482913");

  // Members that only help and cannot be read are dropped, not fatal: the
  // encoding, the recipients besides the headers', the total.
  for (const char* answer :
       {R"({"items":[{"Content":{"Headers":{"Content-Type":[1e400]},"Body":"code 482913."},"MIME":{"Parts":7}}]})",
        R"({"total":1e400,"items":[{"Content":{"Body":"code 482913."},"To":[{"Mailbox":"\ud800"}],"Raw":{"To":7}}]})",
        R"({"total":"x","items":[{"Content":{"Body":"code 482913.","Headers":{"To":[1,"a@b.test"]}},"To":{}}]})"}) {
    // In the first answer the number in Content-Type makes the parse with the full shape fail.
    // decodeMailhogList then parses again with coreList, which leaves out headers and parts, and
    // the body with its code is still found.
    list = decodeMailhogList(answer);
    ASSERT_TRUE(list.ok()) << answer << ": " << list.error().Message();
    ASSERT_EQ(list->Items.size(), 1u) << answer;
    EXPECT_EQ(codeIn(searchTexts(list->Items[0])), "482913") << answer;
  }
}

// A recipient list of the wrong type, like the 7 in the second message, is left empty, while a
// Text that is not a string or a "messages" that is not a list fails the answer. The count of 2
// comes from messages_count and not from the total of 9.
TEST(DecodeTest, MailpitAnswers) {
  auto list = decodeMailpitList(
      R"({"total":9,"messages_count":2,"start":0,"messages":[{"ID":"a1","To":[{"Name":"","Address":"k6@example.test"}],)"
      R"("Cc":null,"Bcc":[{"Address":"ops@example.test"}],"Snippet":"code 482913"},{"ID":"a2","To":7}]})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->MessagesCount, 2);
  ASSERT_EQ(list->Messages.size(), 2u);
  EXPECT_EQ(list->Messages[0].ID, "a1");
  ASSERT_EQ(list->Messages[0].To.size(), 1u);
  EXPECT_EQ(list->Messages[0].To[0].Address, "k6@example.test");
  ASSERT_EQ(list->Messages[0].Bcc.size(), 1u);
  EXPECT_TRUE(list->Messages[1].To.empty());

  auto message = decodeMailpitMessage(R"({"ID":"a1","Text":"Your code is 482913.\r\n","HTML":"<p>x</p>"})");
  ASSERT_TRUE(message.ok()) << message.error().Message();
  EXPECT_EQ(message->Text, "Your code is 482913.\r\n");
  EXPECT_FALSE(decodeMailpitMessage(R"({"ID":"a1","Text":7})").ok());
  EXPECT_FALSE(decodeMailpitList(R"({"messages":{}})").ok());

  auto info = decodeMailpitInfo(R"({"Version":"v1.27.11","Messages":3})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Version, "v1.27.11");
}

// A MailHog that counts searches and answers them through `answer`. GET
// /api/v1/info answers 404, as MailHog does, or, after SetInfoStatus(200),
// as Mailpit does; Mailpit's search then finds nothing.
class FakeMailbox {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&, int attempt)>;
  explicit FakeMailbox(Answer answer)
      : answer_(std::move(answer)), srv_([this](httplib::Server& s) {
          s.Get("/api/v2/search", [this](const httplib::Request& r, httplib::Response& w) {
            // The count goes up before the callback runs. The first search is therefore attempt 1,
            // and a search whose callback is still sleeping has already been counted.
            answer_(r, w, ++searches_);
          });
          s.Get("/api/v1/search", [](const httplib::Request&, httplib::Response& w) {
            w.set_content(R"({"messages_count":0,"messages":[]})", "application/json");
          });
          s.Get("/api/v1/info", [this](const httplib::Request& r, httplib::Response& w) {
            ++infos_;
            // Holds the header of the latest info request only; the logins sent with searches are
            // not recorded.
            authorization_ = r.get_header_value("Authorization");
            w.status = info_status_;
            if (info_status_ == 200) w.set_content(R"({"Version":"v1.27.11","Messages":0})", "application/json");
          });
        }) {}
  std::string url() const { return srv_.url(); }
  int searches() const { return searches_.load(); }
  int infos() const { return infos_.load(); }
  void SetInfoStatus(int status) { info_status_ = status; }
  std::string authorization() const { return authorization_; }

 private:
  Answer answer_;
  std::atomic<int> searches_{0}, infos_{0};
  std::atomic<int> info_status_{404};
  std::string authorization_;
  // Last for the same reason as in FakeService: the handlers use the callback, the counters and
  // the status, which have to exist before the server and outlive it.
  httptest::TestServer srv_;
};

// One message in MailHog's search shape, its recipient named by the header only.
std::string MailItem(const std::string& to, const std::string& code, const std::string& id) {
  // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  return R"({"ID":")" + id + R"(","To":[{"Mailbox":"x"}],"Content":{"Headers":{"To":[")" + to +
         R"("]},"Body":"Your verification code is )" + code + R"(."},"Created":"2026-12-20T05:39:28Z"})";
}

std::string Answer(const std::vector<std::string>& items) {
  std::string joined;
  // The comma goes in front of an item once something has been joined, so a single item gets none
  // and an empty list gives "items":[].
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return R"({"total":)" + std::to_string(items.size()) + R"(,"items":[)" + joined + "]}";
}

std::string MailWithCode(const std::string& to, const std::string& code, const std::string& id = "m1") {
  return Answer({MailItem(to, code, id)});
}

constexpr char kNoMail[] = R"({"total":0,"count":0,"start":0,"items":[]})";

// The mailbox at `url` as a run sees it before any mail came: nothing noted.
RunMailbox Unnoted(const std::string& url, const std::string& email) {
  // Built by hand instead of through noteMailbox, so no request is made before pollOTP starts. The
  // search counts begin at 0, and a mail that is there from the start is accepted as new.
  return RunMailbox{newMailHogAPI({url, ""}), MailWatch({email})};
}

TEST(PollOTPTest, SearchesForTheExactAddress) {
  // The mailbox decodes the query value and matches it as a substring of the
  // recipients, so the address must arrive exactly as it is.
  for (const std::string email : {"k6+admin@example.test", "ops&k6@example.test", "a b=c%d@example.test"}) {
    // These are declared ahead of the mailbox because its callback refers to them. Left unencoded,
    // the plus sign would arrive as a space, and the ampersand would split the address and add
    // another key, which the count of four parameters detects.
    std::string gotQuery, gotKind, gotStart, gotLimit;
    bool extraKeys = false;
    FakeMailbox mailbox([&](const httplib::Request& r, httplib::Response& w, int) {
      gotQuery = r.get_param_value("query"), gotKind = r.get_param_value("kind");
      gotStart = r.get_param_value("start"), gotLimit = r.get_param_value("limit");
      extraKeys = r.params.size() != 4;
      // A query that arrives changed gets an empty mailbox. The poll then runs into its 2 s limit,
      // and the failed assertion prints what did arrive.
      w.set_content(gotQuery == email ? MailWithCode(email, "482913") : kNoMail, "application/json");
    });
    RunMailbox run = Unnoted(mailbox.url(), email);
    auto mail = pollOTP(Background(), run, 2s);
    ASSERT_TRUE(mail.ok()) << email << ": query arrived as " << gotQuery;
    EXPECT_EQ(mail->code, "482913");
    EXPECT_EQ(mail->id, "m1");
    EXPECT_EQ(mailbox.searches(), 1);
    EXPECT_EQ(gotKind, "to");
    EXPECT_EQ(gotStart, "0");
    EXPECT_EQ(gotLimit, "50");
    EXPECT_FALSE(extraKeys) << email;
  }
}

// A server error, a body that is not JSON and a mail without a code are all reasons to look again,
// not to give up; the fourth search succeeds.
TEST(PollOTPTest, RetriesEvery300msUntilACodeShowsUp) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int attempt) {
    switch (attempt) {
      case 1: w.status = 500; break;
      case 2: w.set_content("<html>not json</html>", "text/html"); break;
      case 3:
        // This mail names the right recipient, so it is passed over for having no code and not for
        // its address.
        w.set_content(R"({"items":[{"ID":"w","Raw":{"To":["k6+admin@example.test"]},"Content":{"Body":"welcome"}}]})",
                      "application/json");
        break;
      default: w.set_content(MailWithCode("k6+admin@example.test", "135790"), "application/json");
    }
  });
  RunMailbox run = Unnoted(mailbox.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 5s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "135790");
  EXPECT_EQ(mailbox.searches(), 4);
  EXPECT_GE(took, 900ms) << "three pauses of 300 ms between the four searches";
}

TEST(PollOTPTest, GivesUpAfterItsOwnLimit) {
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 500; });
  const struct {
    std::string mailhog;
    std::chrono::nanoseconds timeout;
    std::string want;
    // With pauses of 300 ms, searches start at about 0, 300, 600 and 900 ms, so four are expected
    // within 1 s; 3 to 5 leaves room for a slow machine. An address that cannot be used never
    // reaches the server, and a limit of zero or less allows no search at all.
    int minSearches, maxSearches;
  } cases[] = {
      {failing.url(), 1s, "OTP not seen within 1s", 3, 5},
      {"not a url", 700ms, "OTP not seen within 700ms", 0, 0},
      {failing.url(), 0s, "OTP not seen within 0s", 0, 0},
      {failing.url(), -5s, "OTP not seen within -5s", 0, 0},
  };
  for (const auto& c : cases) {
    RunMailbox run = Unnoted(c.mailhog, "k6+admin@example.test");
    // The failing server is shared by the cases, so each one is judged by the increase in the
    // count.
    const int before = failing.searches();
    const auto start = Clock::now();
    auto mail = pollOTP(Background(), run, c.timeout);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(mail.ok()) << c.want;
    EXPECT_EQ(mail.error().Message(), c.want);
    // A negative limit is over at once, so it is raised to zero before the elapsed time is
    // compared with it.
    EXPECT_GE(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s)) << c.want;
    // The number of searches shows that the poll stopped at its limit; the
    // time only shows that it did not go on until the run's deadline.
    EXPECT_LT(took, std::max<std::chrono::nanoseconds>(c.timeout, 0s) + 10s) << c.want;
    const int searches = failing.searches() - before;
    EXPECT_GE(searches, c.minSearches) << c.want;
    EXPECT_LE(searches, c.maxSearches) << c.want;
  }
}

TEST(PollOTPTest, ASilentMailboxCannotHoldThePollPastItsLimit) {
  FakeMailbox silent([](const httplib::Request&, httplib::Response& w, int) {
    // Far longer than the limit of 500 ms and also longer than the 3 s bound below, so a poll that
    // waited for this answer would fail the test.
    std::this_thread::sleep_for(4s);
    w.set_content(MailWithCode("k6+admin@example.test", "482913"), "application/json");
  });
  RunMailbox run = Unnoted(silent.url(), "k6+admin@example.test");
  const auto start = Clock::now();
  auto mail = pollOTP(Background(), run, 500ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().Message(), "OTP not seen within 500ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s) << "the attempt ran past the limit";
  EXPECT_EQ(silent.searches(), 1);
}

TEST(PollOTPTest, ExpiredRunDeadlineFailsEachAttemptButNotTheLoop) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int) {
    w.set_content(MailWithCode("k6+admin@example.test", "482913"), "application/json");
  });
  RunMailbox run = Unnoted(mailbox.url(), "k6+admin@example.test");
  // The run's context has expired before the poll starts. Its attempts fail without a request, yet
  // pollOTP keeps going for its own 700 ms and reports its own limit, not the deadline error.
  auto [ctx, cancel] = context::WithTimeout(Background(), -1ns);
  const auto start = Clock::now();
  auto mail = pollOTP(ctx, run, 700ms);
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().Message(), "OTP not seen within 700ms");
  EXPECT_GE(Clock::now() - start, 700ms);
  EXPECT_EQ(mailbox.searches(), 0);
  cancel();
}

// Unlike the 500 in the retry test, a 401 is final: the poll returns after one search instead of
// using up its 5 s, and the error can be told apart with errors::Is.
TEST(PollOTPTest, ARefusedLoginEndsThePollAtOnce) {
  FakeMailbox refusing([](const httplib::Request&, httplib::Response& w, int) { w.status = 401; });
  RunMailbox run = Unnoted(refusing.url(), "k6+admin@example.test");
  auto mail = pollOTP(Background(), run, 5s);
  ASSERT_FALSE(mail.ok());
  EXPECT_TRUE(errors::Is(mail.error(), ErrMailboxLoginRefused));
  EXPECT_EQ(refusing.searches(), 1);
}

TEST(NoteMailboxTest, NotesWhatIsThereSoThatOnlyNewMailCounts) {
  const std::string email = "k6+admin@example.test";
  // Atomic because the test sets it while the callback reads it on a server thread.
  std::atomic<bool> fresh{false};
  FakeMailbox mailbox([&](const httplib::Request&, httplib::Response& w, int) {
    const std::string old = MailItem(email, "111111", "old");
    w.set_content(fresh ? Answer({MailItem(email, "222222", "new"), old}) : Answer({old}), "application/json");
  });
  ASSERT_FALSE(parseArgs({"-mailhog", mailbox.url(), "-email", email}));
  auto run = noteMailbox(Background(), {email}, 2s);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->api->Name(), "MailHog");
  // One info request, answered with 404, settles on MailHog, and one search notes the mail already
  // there. That search is what makes pollOTP pass over 111111 later.
  EXPECT_EQ(mailbox.infos(), 1);
  EXPECT_EQ(mailbox.searches(), 1);
  // The old code is never taken, however long the poll looks.
  auto stale = pollOTP(Background(), *run, 700ms);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "OTP not seen within 700ms");
  // From here on the old mail is still listed next to the new one, so 222222 can be chosen only by
  // leaving out what was noted.
  fresh = true;
  auto mail = pollOTP(Background(), *run, 2s);
  ASSERT_TRUE(mail.ok()) << mail.error().Message();
  EXPECT_EQ(mail->code, "222222");
}

TEST(NoteMailboxTest, PicksTheAPIThatAnswersAndSendsTheLogin) {
  FakeMailbox mailbox([](const httplib::Request&, httplib::Response& w, int) { w.set_content(kNoMail, "application/json"); });
  const std::string url = mailbox.url();
  const std::string withUser = "http://k6%3Aops:pa%40ss@" + url.substr(std::string("http://").size());
  const struct {
    std::vector<std::string> args;
    int infoStatus;
    std::string wantAPI;
    std::string wantAuthorization;  // as the /api/v1/info request carried it
  } cases[] = {
      {{"-mailhog", url}, 404, "MailHog", ""},
      {{"-mailhog", url}, 200, "Mailpit", ""},
      {{"-mailhog", url, "-mailbox-user", "u", "-mailbox-password", "p"}, 404, "MailHog", "Basic dTpw"},
      // "k6:ops" and "pa@ss" from the URL, decoded.
      {{"-mailhog", withUser}, 404, "MailHog", "Basic azY6b3BzOnBhQHNz"},
      {{"-mailhog", withUser, "-mailbox-user", "u", "-mailbox-password", "p"}, 404, "MailHog", "Basic dTpw"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Settings outlast a parseArgs call. Without these resets the u and p of the third case could
    // still be in force in the fourth, which expects the login from the address.
    args.insert(args.end(), {"-mailbox-api", "auto", "-mailbox-user=", "-mailbox-password="});
    // The later -mailbox-* options of the case win over the resets.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_FALSE(parseArgs(args));
    mailbox.SetInfoStatus(c.infoStatus);
    auto run = noteMailbox(Background(), {"k6@example.test"}, 2s);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->api->Name(), c.wantAPI) << c.args[1];
    EXPECT_EQ(mailbox.authorization(), c.wantAuthorization) << c.args[1];
  }
  // A named API is not asked for.
  const int infos = mailbox.infos();
  ASSERT_FALSE(parseArgs({"-mailhog", url, "-mailbox-api", "mailhog", "-mailbox-user=", "-mailbox-password="}));
  auto run = noteMailbox(Background(), {"k6@example.test"}, 2s);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(mailbox.infos(), infos);
}

// Shows how noteMailbox fails: a refused login ends it at once, while other failures are retried
// until the limit and the message then carries the reason. With a limit of 0s nothing is tried, so
// no reason follows.
TEST(NoteMailboxTest, FailuresBeforeTheRegistration) {
  FakeMailbox refusing([](const httplib::Request&, httplib::Response& w, int) { w.status = 401; });
  FakeMailbox failing([](const httplib::Request&, httplib::Response& w, int) { w.status = 503; });
  const struct {
    std::string url, api;
    std::string want;
    bool prefix;
    std::chrono::nanoseconds minTook;
  } cases[] = {
      {refusing.url(), "mailhog", "the mailbox refused the login (HTTP 401)", false, 0s},
      {failing.url(), "auto", "no answer within 1s: HTTP 503: ", true, 1s},
      {"http://127.0.0.1:1", "auto", "no answer within 1s: Get \"http://127.0.0.1:1/api/v1/info\": ", true, 1s},
      {failing.url(), "auto", "no answer within 0s", false, 0s},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(parseArgs({"-mailhog", c.url, "-mailbox-api", c.api, "-mailbox-user=", "-mailbox-password="}));
    // The limit is read out of the expected text: "0s" occurs in the last case alone, and the
    // others run with 1s.
    const auto timeout = c.want.find("0s") != std::string::npos ? 0s : 1s;
    const auto start = Clock::now();
    auto run = noteMailbox(Background(), {"k6@example.test"}, timeout);
    ASSERT_FALSE(run.ok()) << c.want;
    if (c.prefix) {
      EXPECT_THAT(run.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(run.error().Message(), c.want);
    }
    EXPECT_GE(Clock::now() - start, c.minTook) << c.want;
  }
  // A refused login is final at once: one request, no retry.
  EXPECT_EQ(refusing.searches(), 1);
}

// INT64_MAX seconds times 1000000000 does not fit a 64-bit count of nanoseconds, which ends at
// about 9223372036 seconds. The result has to stop at the nearest limit instead of wrapping round
// to the other sign.
TEST(SecondsToDurationTest, HoldsAtTheLimits) {
  EXPECT_EQ(secondsToDuration(10), 10s);
  EXPECT_EQ(secondsToDuration(-5), -5s);
  EXPECT_EQ(secondsToDuration(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(secondsToDuration(INT64_MIN), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace brimwell::cmd
