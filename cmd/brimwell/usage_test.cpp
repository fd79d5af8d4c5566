// The command's options on the parser: each lands in its field with its
// type, and the usage listing shows every option in order, defaults as the
// environment sets them, no secret. The parser's syntax is tested with the
// parser (internal/library/flags).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/command/options/settings.hpp"
#include "internal/library/flags/flags.hpp"

namespace brimwell::cmd {
namespace {

using flags::FlagSet;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(UsageTest, ListsEveryOptionWithTheDefaultInForceButNoSecrets) {
  setenv("BASE_URL", "http://from-env:9", 1);
  setenv("K6_MONGO_PORT", "27018", 1);
  setenv("INVITE_CODE", "SECRET-INVITE", 1);
  setenv("ADMIN_PASSWORD", "secret-pass", 1);
  Settings s;
  FlagSet set("brimwell");
  (void)defineOptions(set, s);  // the listing shows what the environment sets, secrets aside
  unsetenv("BASE_URL");
  unsetenv("K6_MONGO_PORT");
  unsetenv("INVITE_CODE");
  unsetenv("ADMIN_PASSWORD");

  const std::string text = set.Usage();
  EXPECT_THAT(text, HasSubstr("Varden base URL (default \"http://from-env:9\")"));
  EXPECT_THAT(text, HasSubstr("Mongo port (default 27018)"));
  EXPECT_THAT(text, HasSubstr("MailHog OTP poll timeout (seconds) (default 10)"));
  EXPECT_THAT(text, HasSubstr("Tenant slug (default \"k6-tenant\")"));
  EXPECT_THAT(text, Not(HasSubstr("SECRET-INVITE")));
  EXPECT_THAT(text, Not(HasSubstr("secret-pass")));
  EXPECT_THAT(text, HasSubstr("Invite code\n"));
  EXPECT_THAT(text, HasSubstr("Admin password\n"));
  size_t at = 0;
  for (const char* name : {"-base ", "-mailhog ", "-tenant ", "-invite ", "-email ", "-password ", "-mongo-host ",
                           "-mongo-port ", "-mongo-db ", "-tenant-id ", "-otp-timeout ", "-dry-run\n"}) {
    const size_t found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << text;
    at = found;
  }
}

// A service or mailbox URL with a login in it keeps its default out of the
// listing, whether the parser takes the URL or not.
TEST(UsageTest, URLsWithALoginShowNoDefault) {
  const struct {
    const char* variable;
    const char* url;
    const char* usage;
  } cases[] = {
      {"BASE_URL", "http://alice:BaseSecret99@127.0.0.1:8888", "Varden base URL\n"},
      {"BASE_URL", "http://alice:BaseSecret99@127.0.0.1:99999", "Varden base URL\n"},
      {"MAILHOG_URL", "http://k6:BaseSecret99@127.0.0.1:8025", "MailHog HTTP API URL\n"},
  };
  for (const auto& c : cases) {
    setenv(c.variable, c.url, 1);
    Settings s;
    FlagSet set("brimwell");
    (void)defineOptions(set, s);  // the listing is all this looks at
    unsetenv(c.variable);
    const std::string text = set.Usage();
    EXPECT_THAT(text, Not(HasSubstr("BaseSecret99"))) << c.url;
    EXPECT_THAT(text, HasSubstr(c.usage)) << c.url;
  }
}

TEST(CommandLineTest, EachOptionLandsInItsField) {
  Settings s;
  FlagSet set("brimwell");
  (void)defineOptions(set, s);  // the environment holds nothing for these options
  ASSERT_FALSE(set.Parse({"-base", "http://b:1", "-mailhog", "http://m:2", "-tenant", "t", "-invite", "i", "-email",
                          "e@x.test", "-password", "p", "-mongo-host", "h", "-mongo-port", "0x1f", "-mongo-db", "d",
                          "-tenant-id", "tid", "-otp-timeout", "1_0", "-dry-run"}));
  EXPECT_EQ(s.Base, "http://b:1");
  EXPECT_EQ(s.Mailhog, "http://m:2");
  EXPECT_EQ(s.Tenant, "t");
  EXPECT_EQ(s.Invite, "i");
  EXPECT_EQ(s.Email, "e@x.test");
  EXPECT_EQ(s.Password, "p");
  EXPECT_EQ(s.MongoHost, "h");
  EXPECT_EQ(s.MongoPort, 31);
  EXPECT_EQ(s.MongoDB, "d");
  EXPECT_EQ(s.TenantID, "tid");
  EXPECT_EQ(s.PollSecs, 10);
  EXPECT_TRUE(s.DryRun);
}

}  // namespace
}  // namespace brimwell::cmd
