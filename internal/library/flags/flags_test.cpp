/*
 * Runs the integer and boolean parsers and the FlagSet over tables and lists of inputs with their
 * expected outcomes. The command-line tests share one group of options: define binds them to an
 * Options struct, the fixture parses into a fresh one, and accepted lines are compared with the
 * defaults plus the row's changes. Rejected lines are compared by their whole message, so a
 * reworded error fails here. The usage test reads the same definitions and relies on their order.
 */
#include "internal/library/flags/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace brimwell::flags {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseIntTest, FollowsTheBasePrefixSyntax) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Shows the prefixes at work: "0x1f" is 1*16 + 15 = 31 and "017" is 1*8 + 7 = 15. The long
  // numbers are the two ends of the signed 64-bit range.
  const Case ok[] = {
      {"0", 0},        {"27017", 27017}, {"+5", 5},         {"-5", -5},        {"0x1f", 31},
      {"0X1F", 31},    {"-0x10", -16},   {"0o17", 15},      {"0O17", 15},      {"017", 15},
      {"0b101", 5},    {"0B101", 5},     {"1_000", 1000},   {"0x_1f", 31},     {"0_7", 7},
      {"-1_0", -10},   {"00", 0},        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ok) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  struct Bad {
    const char* in;
    const char* why;
  };
  // Rows that look alike can fail at different places. "0x" is too short for a prefix and is read
  // as octal, where x is no digit; "0x_" has the prefix but ends in an underscore.
  // "9223372036854775808" fits the unsigned magnitude and is refused by the signed limit, while
  // "0x10000000000000000", 2^64, already overflows the magnitude.
  const Bad bad[] = {
      {"", "parse error"},      {"-", "parse error"},     {"+", "parse error"},    {"abc", "parse error"},
      {"12abc", "parse error"}, {" 5", "parse error"},    {"5 ", "parse error"},   {"08", "parse error"},
      {"0x", "parse error"},    {"0b", "parse error"},    {"0b2", "parse error"},  {"0o8", "parse error"},
      {"1.5", "parse error"},   {"_1", "parse error"},    {"1_", "parse error"},   {"1__0", "parse error"},
      {"0x_", "parse error"},   {"--1", "parse error"},   {"0xg", "parse error"},
      {"9223372036854775808", "value out of range"},  {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"}, {"0x10000000000000000", "value out of range"},
  };
  for (const auto& c : bad) {
    auto got = ParseInt(c.in);
    // The streamed part runs only when the assertion fails, that is, when there is a value; on a
    // failed Result *got would abort.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.why) << c.in;
  }
}

TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* x : {"", "yes", "no", "tRUE", "2", " true"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

// Options of each kind, as a command defines them: text (one of them
// secret), integers and a boolean.
struct Options {
  std::string Base, Tenant, Password;
  int64_t MongoPort = 0, PollSecs = 0;
  bool DryRun = false;
};

// The set keeps pointers to the fields of o, so o must outlive it. The order of these calls is the
// order Usage prints, which UsageTest checks.
void define(FlagSet& set, Options& o) {
  set.String(o.Base, "base", "http://127.0.0.1:8888", "Base URL");
  set.String(o.Tenant, "tenant", "k6-tenant", "Tenant slug");
  set.SecretString(o.Password, "password", "T3-Frost-Loom-8#", "Admin password");
  set.Int64(o.MongoPort, "mongo-port", 27017, "Mongo port");
  set.Int64(o.PollSecs, "otp-timeout", 10, "Poll timeout (seconds)");
  set.Bool(o.DryRun, "dry-run", false, "Skip writes");
}

struct ParseCase {
  std::vector<std::string> args;
  std::function<void(Options&)> want;  // applied to the defaults: the expected holders
  std::vector<std::string> rest;
};

class CommandLineParseTest : public ::testing::Test {
 protected:
  // A fresh set of the options and what it parsed into.
  struct Parsed {
    // Declared before set, so it is destroyed after it, as holders have to outlive their set.
    Options got;
    FlagSet set{"brimwell"};
    errors::Error err;
  };
  // Returned by pointer because the set points into got: a copied or moved Parsed would have a set
  // that still writes to the old struct.
  std::unique_ptr<Parsed> Parse(const std::vector<std::string>& args) {
    auto p = std::make_unique<Parsed>();
    define(p->set, p->got);
    p->err = p->set.Parse(args);
    return p;
  }
  // Only the definers run here; they store the defaults at once, so the tables need not repeat
  // them.
  Options Defaults() {
    Options s;
    FlagSet set("brimwell");
    define(set, s);
    return s;
  }
};

void ExpectSame(const Options& got, const Options& want, const std::string& label) {
  EXPECT_EQ(got.Base, want.Base) << label;
  EXPECT_EQ(got.Tenant, want.Tenant) << label;
  EXPECT_EQ(got.Password, want.Password) << label;
  EXPECT_EQ(got.MongoPort, want.MongoPort) << label;
  EXPECT_EQ(got.PollSecs, want.PollSecs) << label;
  EXPECT_EQ(got.DryRun, want.DryRun) << label;
}

// The brackets make empty arguments and the borders between arguments visible: {"", "-dry-run"}
// shows as [][-dry-run].
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST_F(CommandLineParseTest, AcceptedCommandLines) {
  // The want function changes only what the row sets; rest lists what must stay unparsed. "-base="
  // stores an empty string, and "-mongo-port", "-1" stores -1, since a value may begin with a
  // dash. In {"--", "--"} the first ends the options and the second is left over.
  const ParseCase cases[] = {
      {{}, [](Options&) {}, {}},
      {{"-base", "http://x:1"}, [](Options& s) { s.Base = "http://x:1"; }, {}},
      {{"--base=http://x:1"}, [](Options& s) { s.Base = "http://x:1"; }, {}},
      {{"-base="}, [](Options& s) { s.Base = ""; }, {}},
      {{"-tenant", "a=b"}, [](Options& s) { s.Tenant = "a=b"; }, {}},
      {{"-tenant=a=b"}, [](Options& s) { s.Tenant = "a=b"; }, {}},
      // The next argument is the value even when it looks like an option.
      {{"-base", "-tenant"}, [](Options& s) { s.Base = "-tenant"; }, {}},
      {{"-tenant", "a", "--tenant", "b"}, [](Options& s) { s.Tenant = "b"; }, {}},
      {{"-mongo-port", "0x1f"}, [](Options& s) { s.MongoPort = 31; }, {}},
      {{"-mongo-port=017"}, [](Options& s) { s.MongoPort = 15; }, {}},
      {{"-mongo-port", "-1"}, [](Options& s) { s.MongoPort = -1; }, {}},
      {{"-otp-timeout", "0"}, [](Options& s) { s.PollSecs = 0; }, {}},
      {{"-otp-timeout=1_0"}, [](Options& s) { s.PollSecs = 10; }, {}},
      {{"-dry-run"}, [](Options& s) { s.DryRun = true; }, {}},
      {{"--dry-run=true"}, [](Options& s) { s.DryRun = true; }, {}},
      {{"-dry-run", "-dry-run=F"}, [](Options& s) { s.DryRun = false; }, {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-dry-run", "false"}, [](Options& s) { s.DryRun = true; }, {"false"}},
      {{"-dry-run", "false", "-tenant", "x"}, [](Options& s) { s.DryRun = true; }, {"false", "-tenant", "x"}},
      // A positional word ends the options before anything is parsed.
      {{"word", "-dry-run"}, [](Options&) {}, {"word", "-dry-run"}},
      {{"-", "-dry-run"}, [](Options&) {}, {"-", "-dry-run"}},
      {{"", "-dry-run"}, [](Options&) {}, {"", "-dry-run"}},
      {{"-tenant", "x", "--", "-dry-run"}, [](Options& s) { s.Tenant = "x"; }, {"-dry-run"}},
      {{"--", "--"}, [](Options&) {}, {"--"}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    const std::string label = Join(c.args);
    ASSERT_FALSE(p->err) << label << ": " << p->err.Message();
    Options want = Defaults();
    c.want(want);
    ExpectSame(p->got, want, label);
    EXPECT_EQ(p->set.Args(), c.rest) << label;
  }
}

TEST_F(CommandLineParseTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An unknown option is named with one dash and without its value, however it was typed:
  // "--nope=1" is reported as -nope. The bad-syntax rows show the argument as given instead.
  // "-Base" is unknown because names are matched by case.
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
    // Help is a non-empty error too, so the check above would not rule it out.
    EXPECT_NE(p->err, ErrHelp) << Join(c.args);
    EXPECT_EQ(p->err.Message(), c.message) << Join(c.args);
  }
}

TEST_F(CommandLineParseTest, HelpNames) {
  // Help is asked for by name alone, so the 1 in "-help=1" does not matter. In the last row Parse
  // returns at -h and does not get to -nope, which would be a different error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-tenant", "x", "-h", "-nope"}}) {
    EXPECT_EQ(Parse(args)->err, ErrHelp) << Join(args);
  }
}

// Given tells an option the command line set, to whatever value, from one
// left at its default; a later parse starts afresh.
TEST_F(CommandLineParseTest, GivenNamesWhatTheLastParseSet) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> given;
  } cases[] = {
      {{}, {}},
      {{"-base="}, {"base"}},
      {{"--dry-run=false", "-otp-timeout", "10"}, {"dry-run", "otp-timeout"}},
      {{"-password", "x", "--", "-tenant", "y"}, {"password"}},
      {{"word", "-dry-run"}, {}},
      {{"-tenant", "x", "-mongo-port", "abc"}, {"tenant"}},  // fails at -mongo-port
  };
  const char* names[] = {"base", "tenant", "password", "mongo-port", "otp-timeout", "dry-run"};
  // One set serves all the cases, so names left from the case before would show up. Holders keep
  // earlier values, which this test does not look at. "-otp-timeout", "10" repeats the default and
  // still counts as given.
  auto p = std::make_unique<Parsed>();
  define(p->set, p->got);
  for (const auto& c : cases) {
    (void)p->set.Parse(c.args);  // the failing case is one of them
    for (const char* name : names) {
      const bool want = std::find(c.given.begin(), c.given.end(), name) != c.given.end();
      EXPECT_EQ(p->set.Given(name), want) << Join(c.args) << " -" << name;
    }
  }
}

TEST(UsageTest, ListsTheOptionsInDefinitionOrderWithDefaultsButNoSecret) {
  Options o;
  FlagSet set("brimwell");
  define(set, o);
  const std::string text = set.Usage();
  EXPECT_THAT(text, HasSubstr("Base URL (default \"http://127.0.0.1:8888\")"));
  EXPECT_THAT(text, HasSubstr("Mongo port (default 27017)"));
  // The newline right after the usage text shows that no default was printed.
  EXPECT_THAT(text, HasSubstr("Admin password\n"));
  EXPECT_THAT(text, Not(HasSubstr("T3-Frost-Loom-8#")));
  EXPECT_EQ(text.back(), '\n');
  size_t at = 0;
  // Each search starts where the last name was found, so a name listed too early is missed and
  // fails. A space after the name stands before the type word; the boolean has none, so its line
  // ends there.
  for (const char* name : {"-base ", "-tenant ", "-password ", "-mongo-port ", "-otp-timeout ", "-dry-run\n"}) {
    const size_t found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << text;
    at = found;
  }
}

}  // namespace
}  // namespace brimwell::flags
