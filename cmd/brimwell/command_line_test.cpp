// The command's options as the parser reads them: accepted and rejected
// command lines, the help names, and the usage listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cmd/brimwell/settings.hpp"
#include "internal/library/flags/flags.hpp"

namespace brimwell::cmd {
namespace {

using flags::ErrHelp;
using flags::FlagSet;
using ::testing::HasSubstr;
using ::testing::Not;

// One accepted command line. A case states only how its result differs from the defaults, and rest
// is what Args() must return once the options have ended.
struct ParseCase {
  std::vector<std::string> args;
  std::function<void(Settings&)> want;  // applied to the defaults: the expected holders
  std::vector<std::string> rest;
};

// Shared by the parser tests. defineOptions ties a FlagSet to a Settings, and Parse then writes
// through that tie, so the two have to live side by side and stay where they are.
class CommandLineParseTest : public ::testing::Test {
 protected:
  // A fresh set of the command's twelve options and what it parsed into.
  struct Parsed {
    // Declared before the set, so it is destroyed after the set that writes into it.
    Settings got;
    FlagSet set{"brimwell"};
    errors::Error err;
  };
  // Returns the result on the heap because the set refers to the Settings beside it: both keep
  // their addresses when the pointer is handed to the caller.
  std::unique_ptr<Parsed> Parse(const std::vector<std::string>& args) {
    auto p = std::make_unique<Parsed>();
    // Has to come before Parse: it makes the options known and also puts the defaults into got,
    // which is why options left off the command line still have values.
    defineOptions(p->set, p->got);
    p->err = p->set.Parse(args);
    return p;
  }
  // The defaults come from defineOptions alone, without a Parse. Some of them are read from the
  // environment, so expectations built this way hold whatever variables the test process was
  // started with.
  Settings Defaults() {
    Settings s;
    FlagSet set("brimwell");
    defineOptions(set, s);
    return s;
  }
};

// Compares field by field with EXPECT, so one run reports each field that differs. A field added
// to Settings needs a line here, or a wrong value in it goes unnoticed.
void ExpectSame(const Settings& got, const Settings& want, const std::string& label) {
  EXPECT_EQ(got.Base, want.Base) << label;
  EXPECT_EQ(got.Mailhog, want.Mailhog) << label;
  EXPECT_EQ(got.Tenant, want.Tenant) << label;
  EXPECT_EQ(got.Invite, want.Invite) << label;
  EXPECT_EQ(got.Email, want.Email) << label;
  EXPECT_EQ(got.Password, want.Password) << label;
  EXPECT_EQ(got.MongoHost, want.MongoHost) << label;
  EXPECT_EQ(got.MongoPort, want.MongoPort) << label;
  EXPECT_EQ(got.MongoDB, want.MongoDB) << label;
  EXPECT_EQ(got.TenantID, want.TenantID) << label;
  EXPECT_EQ(got.PollSecs, want.PollSecs) << label;
  EXPECT_EQ(got.DryRun, want.DryRun) << label;
}

// Labels a case in failure output. The brackets keep empty arguments visible: {"", "-dry-run"}
// becomes "[][-dry-run]".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST_F(CommandLineParseTest, AcceptedCommandLines) {
  // Numbers follow their prefix: 0x1f is 31, 017 is octal and gives 15, and 1_0 is 10 with the
  // underscore skipped. Where an option is repeated, the last value stays.
  const ParseCase cases[] = {
      {{}, [](Settings&) {}, {}},
      {{"-base", "http://x:1"}, [](Settings& s) { s.Base = "http://x:1"; }, {}},
      {{"--base=http://x:1"}, [](Settings& s) { s.Base = "http://x:1"; }, {}},
      {{"-base="}, [](Settings& s) { s.Base = ""; }, {}},
      {{"-tenant", "a=b"}, [](Settings& s) { s.Tenant = "a=b"; }, {}},
      {{"-tenant=a=b"}, [](Settings& s) { s.Tenant = "a=b"; }, {}},
      // The next argument is the value even when it looks like an option.
      {{"-base", "-tenant"}, [](Settings& s) { s.Base = "-tenant"; }, {}},
      {{"-tenant", "a", "--tenant", "b"}, [](Settings& s) { s.Tenant = "b"; }, {}},
      {{"-mongo-port", "0x1f"}, [](Settings& s) { s.MongoPort = 31; }, {}},
      {{"-mongo-port=017"}, [](Settings& s) { s.MongoPort = 15; }, {}},
      {{"-mongo-port", "-1"}, [](Settings& s) { s.MongoPort = -1; }, {}},
      {{"-otp-timeout", "0"}, [](Settings& s) { s.PollSecs = 0; }, {}},
      {{"-otp-timeout=1_0"}, [](Settings& s) { s.PollSecs = 10; }, {}},
      {{"-dry-run"}, [](Settings& s) { s.DryRun = true; }, {}},
      {{"--dry-run=true"}, [](Settings& s) { s.DryRun = true; }, {}},
      {{"-dry-run", "-dry-run=F"}, [](Settings& s) { s.DryRun = false; }, {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-dry-run", "false"}, [](Settings& s) { s.DryRun = true; }, {"false"}},
      {{"-dry-run", "false", "-tenant", "x"}, [](Settings& s) { s.DryRun = true; }, {"false", "-tenant", "x"}},
      // A positional word ends the options before anything is parsed.
      {{"word", "-dry-run"}, [](Settings&) {}, {"word", "-dry-run"}},
      {{"-", "-dry-run"}, [](Settings&) {}, {"-", "-dry-run"}},
      {{"", "-dry-run"}, [](Settings&) {}, {"", "-dry-run"}},
      {{"-tenant", "x", "--", "-dry-run"}, [](Settings& s) { s.Tenant = "x"; }, {"-dry-run"}},
      {{"--", "--"}, [](Settings&) {}, {"--"}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    const std::string label = Join(c.args);
    // Stops the whole test, since comparing values after a failed parse would only add noise.
    ASSERT_FALSE(p->err) << label << ": " << p->err.Message();
    // Starting from the full defaults also catches an option that writes into a field other than
    // its own.
    Settings want = Defaults();
    c.want(want);
    ExpectSame(p->got, want, label);
    // The first "--" is consumed as the end of the options, so {"--", "--"} leaves a single "--".
    EXPECT_EQ(p->set.Args(), c.rest) << label;
  }
}

// Messages about a known or unknown option name it with one dash however it was typed, so
// "--nope=1" is reported as -nope, while syntax errors quote the argument as given. Names are
// case-sensitive: -Base is not -base.
TEST_F(CommandLineParseTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "option provided but not defined: -nope"},
      {{"--nope=1"}, "option provided but not defined: -nope"},
      {{"-Base", "x"}, "option provided but not defined: -Base"},
      {{"-base"}, "option needs a value: -base"},
      {{"-tenant", "x", "-mongo-port"}, "option needs a value: -mongo-port"},
      {{"---base", "x"}, "bad option syntax: ---base"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--=x"}, "bad option syntax: --=x"},
      {{"-mongo-port", "abc"}, "invalid value \"abc\" for option -mongo-port: parse error"},
      {{"-mongo-port=27017x"}, "invalid value \"27017x\" for option -mongo-port: parse error"},
      {{"-mongo-port="}, "invalid value \"\" for option -mongo-port: parse error"},
      {{"-otp-timeout", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for option -otp-timeout: value out of range"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for option -dry-run: parse error"},
      {{"-dry-run="}, "invalid boolean value \"\" for option -dry-run: parse error"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p->err) << Join(c.args);
    // A request for help is returned as an error too, so a set err alone does not prove a
    // rejection.
    EXPECT_NE(p->err, ErrHelp) << Join(c.args);
    EXPECT_EQ(p->err.Message(), c.message) << Join(c.args);
  }
}

// Help ends the parse where it stands: in the last case the undefined -nope after -h is not
// reported. A value attached to the name, as in -help=1, makes no difference.
TEST_F(CommandLineParseTest, HelpNames) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-tenant", "x", "-h", "-nope"}}) {
    EXPECT_EQ(Parse(args)->err, ErrHelp) << Join(args);
  }
}

TEST(UsageTest, ListsEveryOptionWithTheDefaultInForceButNoSecrets) {
  setenv("BASE_URL", "http://from-env:9", 1);
  setenv("K6_MONGO_PORT", "27018", 1);
  setenv("INVITE_CODE", "SECRET-INVITE", 1);
  setenv("ADMIN_PASSWORD", "secret-pass", 1);
  Settings s;
  FlagSet set("brimwell");
  defineOptions(set, s);
  // The variables are cleared before Usage runs, so the listing can only show the defaults that
  // defineOptions captured. Clearing them also keeps these values out of tests that run later in
  // the same process.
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
  // The line break right after the description shows that no default is printed at all, not even a
  // masked one.
  EXPECT_THAT(text, HasSubstr("Invite code\n"));
  EXPECT_THAT(text, HasSubstr("Admin password\n"));
  // Each search starts where the previous name was found, so a name listed too early counts as
  // missing. The trailing space keeps "-tenant " from matching "-tenant-id ", and -dry-run is
  // followed by a line break because a boolean shows no value word.
  size_t at = 0;
  for (const char* name : {"-base ", "-mailhog ", "-tenant ", "-invite ", "-email ", "-password ", "-mongo-host ",
                           "-mongo-port ", "-mongo-db ", "-tenant-id ", "-otp-timeout ", "-dry-run\n"}) {
    const size_t found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << text;
    at = found;
  }
}

}  // namespace
}  // namespace brimwell::cmd
