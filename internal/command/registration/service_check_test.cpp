#include "internal/command/registration/service_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/support/http_server.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RegistrationSettings At(const std::string& base) {
  RegistrationSettings s;
  s.baseURL = base;
  s.tenant = "acme";
  s.invite = "INV-1";
  s.password = "pw";
  s.authorization = "Basic dTpw";
  return s;
}

// What a service answers to the check's confirm, and whether the check passes.
TEST(CheckServiceTest, OnlyTheAnswerThatNoSuchChallengeExistsPasses) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: the check passes
  } cases[] = {
      {"unknown challenge", 200, R"({"code":40402,"message":"otp challenge not found","data":null})", ""},
      {"unknown challenge as a 404", 404, R"({"code":40402,"message":"OTP challenge not found"})", ""},
      {"unknown tenant", 200, R"({"code":40401,"message":"tenant not found"})",
       "the service answered a confirm of no registration with non-success code=40401 message=tenant not found, "
       "not \"otp challenge not found\""},
      {"no such route", 404, "<html>Not Found</html>", "HTTP 404: <html>Not Found</html>"},
      {"not the service", 200, "hello", "decode envelope: "},
      {"success", 200, R"({"code":102000,"message":"ok"})", "the service accepted a confirm of no registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    nlohmann::json sent;
    std::string authorization;
    httptest::TestServer srv([&](httplib::Server& s) {
      s.Post("/api/v1/auth/register/confirm", [&](const httplib::Request& r, httplib::Response& w) {
        std::lock_guard hold(mu);
        sent = nlohmann::json::parse(r.body);
        authorization = r.get_header_value("Authorization");
        w.status = c.status;
        w.set_content(c.body, "application/json");
      });
      s.Post("/api/v1/auth/register", [](const httplib::Request&, httplib::Response& w) { w.status = 500; });
    });
    errors::Error err = checkService(context::Context::Background(), At(srv.url()));
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.wantError));
    }
    std::lock_guard hold(mu);
    EXPECT_EQ(sent, nlohmann::json({{"challenge_id", kCheckChallengeID}, {"code", kCheckCode}, {"tenant_slug", "acme"}}));
    EXPECT_EQ(authorization, "Basic dTpw");
  }
}

TEST(CheckServiceTest, AServiceThatDoesNotAnswerIsTheClientsError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  errors::Error err = checkService(context::Context::Background(), At(base));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As<ServiceRefusal>(err), nullptr);
  EXPECT_THAT(err.Message(), Not(HasSubstr("confirm of no registration")));
}

}  // namespace
}  // namespace brimwell::cmd
