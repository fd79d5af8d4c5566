#include "internal/command/options/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "internal/command/options/secret_file.hpp"

namespace brimwell::cmd {
namespace {

// Sets (or, for nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvOrTest, EmptyCountsAsUnset) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:8888"},
      {"", "http://127.0.0.1:8888"},
      {"not a url/", "not a url/"},
      {" ", " "},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BRIMWELL_TEST_BASE", c.env);
    EXPECT_EQ(envOr("BRIMWELL_TEST_BASE", "http://127.0.0.1:8888"), c.want) << c.env.value_or("<unset>");
  }
}

TEST(EnvOrIntTest, ScansALeadingDecimalNumber) {
  const struct {
    std::optional<std::string> env;
    int64_t want;
  } cases[] = {
      {std::nullopt, 27017},
      {"", 27017},
      {"27018", 27018},
      {"27018abc", 27018},
      {"  27018", 27018},
      {"\t27018 ", 27018},
      {"+27018", 27018},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"0x1f", 0},  // only the leading zero is a decimal number
      {"1_000", 1},
      {"12.5", 12},
      {"abc", 27017},
      {"   ", 27017},
      {"-", 27017},
      {"+-5", 27017},
      {"- 5", 27017},
      {"\n5", 27017},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 27017},
      {"12345678901234567890", 27017},
      {"-9223372036854775809", 27017},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BRIMWELL_TEST_PORT", c.env);
    EXPECT_EQ(envOrInt("BRIMWELL_TEST_PORT", 27017), c.want) << c.env.value_or("<unset>");
  }
}

TEST(DefineOptionsTest, EnvironmentGivesDefaultsAndTheCommandLineWins) {
  ScopedEnv base("BASE_URL", "");
  ScopedEnv tenantID("ADMIN_TENANT_ID", "t-from-env");
  ScopedEnv port("K6_MONGO_PORT", " 27019 please");
  ScopedEnv tenant("TENANT_SLUG", "slug-from-env");
  Settings s;
  flags::FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, s);
  EXPECT_EQ(s.Base, "http://127.0.0.1:8888");
  EXPECT_EQ(s.TenantID, "t-from-env");
  EXPECT_EQ(s.MongoPort, 27019);
  EXPECT_EQ(s.PollSecs, 10);
  EXPECT_FALSE(s.DryRun);
  ASSERT_FALSE(set.Parse({"-tenant", "slug-from-args"}));
  ASSERT_FALSE(applyEnvDefaults(set, env));
  EXPECT_EQ(s.Tenant, "slug-from-args");
  EXPECT_EQ(s.TenantID, "t-from-env");
}

// An unusable variable is reported under its own name, and only when the
// command line does not give the option: then it is neither checked nor, for
// a secret's file, read.
TEST(DefineOptionsTest, TheCommandLineWinsOverAnUnusableVariable) {
  const std::string missing =
      std::filesystem::temp_directory_path().string() + "/brimwell-no-such-secret-" + std::to_string(getpid());
  const struct {
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::string> given;  // the command line that gives the option
    std::string error;               // without it
  } cases[] = {
      {{{"BRIMWELL_TIMEOUT", "abc"}}, {"-timeout", "30s"}, "BRIMWELL_TIMEOUT=abc: invalid duration \"abc\""},
      {{{"BRIMWELL_TIMEOUT", "0s"}}, {"-timeout=5m"},
       "BRIMWELL_TIMEOUT=0s: \"0s\": a timeout is above 0s and at most 1h0m0s"},
      {{{"K6_MONGO_TLS", "maybe"}}, {"-mongo-tls=false"}, "K6_MONGO_TLS=maybe: use 1, true or yes, or 0, false or no"},
      {{{"K6_MONGO_PORT", "0x1f"}}, {"-mongo-port", "27017"},
       "K6_MONGO_PORT=0x1f: read as 0 (the decimal number at its start), and a port is 1 to 65535"},
      {{{"K6_MONGO_PORT", "70000"}}, {"-mongo-port=0x6989"},
       "K6_MONGO_PORT=70000: read as 70000 (the decimal number at its start), and a port is 1 to 65535"},
      {{{"ADMIN_EMAIL", "nobody"}}, {"-email", "k6@example.test"},
       "ADMIN_EMAIL=nobody: an address is local-part@domain, with one \"@\""},
      {{{"MAILBOX_API", "MailHog"}}, {"-mailbox-api", "mailhog"}, "MAILBOX_API=MailHog: auto, mailhog or mailpit"},
      {{{"K6_MONGO_HOST", "k6:host-secret@db.example"}}, {"-mongo-host", "db.example"},
       "K6_MONGO_HOST holds user information (an \"@\"); give the host alone, the user in K6_MONGO_USER and the "
       "password in K6_MONGO_PASSWORD"},
      {{{"ADMIN_PASSWORD_FILE", missing}}, {"-password", "x"},
       "ADMIN_PASSWORD_FILE: cannot read \"" + missing + "\": No such file or directory"},
      {{{"INVITE_CODE", "a"}, {"INVITE_CODE_FILE", missing}}, {"-invite", "b"},
       "INVITE_CODE and INVITE_CODE_FILE are both set: set one of them"},
      {{{"K6_MONGO_PASSWORD_FILE", missing}}, {"-mongo-password="},
       "K6_MONGO_PASSWORD_FILE: cannot read \"" + missing + "\": No such file or directory"},
      {{{"MAILBOX_PASSWORD_FILE", missing}}, {"--mailbox-password", "p"},
       "MAILBOX_PASSWORD_FILE: cannot read \"" + missing + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front().first);
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : c.env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    Settings s;
    flags::FlagSet set("brimwell");
    const EnvDefaults env = defineOptions(set, s);
    ASSERT_FALSE(set.Parse(c.given));
    errors::Error err = applyEnvDefaults(set, env);
    EXPECT_FALSE(err) << err.Message();
    ASSERT_FALSE(set.Parse({}));
    err = applyEnvDefaults(set, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(CheckAddressTest, OneAtBetweenALocalPartAndADomain) {
  for (const char* ok : {"a@b", "k6-admin@example.test", "k6+{n}@example.test", "{n}@example.test", "k6@{n}"}) {
    EXPECT_FALSE(checkAddress(ok)) << ok;
  }
  for (const char* bad : {"", "nobody", "a@", "@example.test", "@", "a@b@c", "a@@b"}) {
    errors::Error err = checkAddress(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "an address is local-part@domain, with one \"@\"");
  }
}

// The process-wide parse: holders keep what earlier cases set, so each case
// names -output itself.
TEST(ParseArgsTest, RefusesLeftoverWordsAndUnusableOutputSettings) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // a part of the message; empty for success
  } cases[] = {
      {{"-output", "shell"}, ""},
      {{"-output", "json", "-password", "gr\xC3\xBC\xC3\x9F"}, ""},
      {{"-output", "shell", "--"}, ""},
      {{"-output", "shell", "extra", "-dry-run"}, "unexpected argument \"extra\""},
      {{"-output", "shell", "-dry-run", "false"}, "unexpected argument \"false\""},
      {{"-output", "shell", "--", "-dry-run"}, "unexpected argument \"-dry-run\""},
      {{"-output", "shell", "-"}, "unexpected argument \"-\""},
      {{"-output", "shell", ""}, "unexpected argument \"\""},
      {{"-output", "JSON"}, "invalid value \"JSON\" for option -output"},
      {{"-output", ""}, "invalid value \"\" for option -output"},
      {{"-output", "json", "-password", "caf\xE9"}, "the -password value is not UTF-8"},
      {{"-output", "json", "-password", "ok", "-tenant-id", "\xFF"}, "the -tenant-id value is not UTF-8"},
      {{"-output", "shell", "-password", "caf\xE9", "-tenant-id", "\xFF"}, ""},
      {{"-mailbox-api", "mailpit"}, ""},
      {{"-mailbox-api", "mailhog"}, ""},
      {{"-mailbox-api", "MailHog"}, "invalid value \"MailHog\" for option -mailbox-api: auto, mailhog or mailpit"},
      {{"-mailbox-api", "auto"}, ""},
      {{"-output", "dotenv", "-email", "a@b.test", "-password", "p w#$'\"\\=", "-tenant-id", "t1"}, ""},
      {{"-output", "dotenv", "-email", "a@b.test", "-password", " lead", "-tenant-id", "t1"},
       "-output dotenv: the -password value begins with a blank"},
      {{"-output", "dotenv", "-email", "a@b.test\n", "-password", "pw", "-tenant-id", "t1"},
       "-output dotenv: the -email value holds a control character"},
      {{"-output", "dotenv", "-email", "a@b.test", "-password", "pw", "-tenant-id", "t1 "},
       "-output dotenv: the -tenant-id value ends with a blank"},
      {{"-output", "dotenv", "-email", "a@b.test", "-password", "caf\xE9", "-tenant-id", ""},
       "-output dotenv: the -password value is not UTF-8"},
      {{"-output", "dotenv", "-email", "a@b.test", "-password", "pw", "-tenant-id", "", "-tenant", " slug"}, ""},
      {{"-output", "shell", "-email", "a@"},
       "invalid value \"a@\" for option -email: an address is local-part@domain, with one \"@\""},
      {{"-output", "shell", "-email", "k6+{n}@example.test"}, ""},
      {{"-output", "k8s-secret", "-password", "caf\xE9"}, "-output k8s-secret: the -password value is not UTF-8"},
      {{"-output", "k8s-secret", "-password", "ok", "-k8s-secret-name", "Admins"},
       "invalid value \"Admins\" for option -k8s-secret-name: a Secret's name holds only lower-case letters"},
      {{"-output", "shell", "-k8s-secret-name", "-admins"}, "for option -k8s-secret-name: each part"},
      {{"-output", "k8s-secret", "-k8s-secret-name", "k6.admins-1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    errors::Error err = parseArgs(c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(ParseArgsTest, VersionComesBeforeEveryOtherCheck) {
  EXPECT_EQ(parseArgs({"-version"}), ErrVersion);
  EXPECT_EQ(parseArgs({"--version", "-mongo-port", "0", "extra"}), ErrVersion);
  EXPECT_TRUE(parseArgs({"-version", "-no-such-option"})) << "the option syntax is still checked";
  EXPECT_FALSE(parseArgs({"-version=false", "-mongo-port", "27017", "-output", "shell"}));
}

TEST(EnvOrBoolTest, TakesThreeWordsEachWayInAnyCase) {
  const struct {
    std::optional<std::string> env;
    std::optional<bool> want;  // nullopt: an error
  } cases[] = {
      {std::nullopt, false}, {"", false},    {"1", true},        {"TRUE", true},      {"Yes", true},
      {"0", false},          {"no", false},  {"False", false},   {"t", std::nullopt}, {"on", std::nullopt},
      {" 1", std::nullopt},  {"2", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BRIMWELL_TEST_TLS", c.env);
    errors::Result<bool> got = envOrBool("BRIMWELL_TEST_TLS", false);
    const std::string shown = c.env.value_or("<unset>");
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << shown;
      EXPECT_EQ(got.error().Message(), "BRIMWELL_TEST_TLS=" + *c.env + ": use 1, true or yes, or 0, false or no");
      continue;
    }
    ASSERT_TRUE(got.ok()) << shown;
    EXPECT_EQ(*got, *c.want) << shown;
  }
}

TEST(DefineOptionsTest, StoreLoginOptionsFromTheEnvironmentAndSecretsUnlisted) {
  ScopedEnv user("K6_MONGO_USER", "seeder");
  ScopedEnv password("K6_MONGO_PASSWORD", "pw-from-env");
  ScopedEnv uri("K6_MONGO_URI", "mongodb://seeder:uri-secret@db.example/?tls=true");
  ScopedEnv host("K6_MONGO_HOST", "seeder:host-secret@db.example");
  ScopedEnv tls("K6_MONGO_TLS", "YES");
  ScopedEnv ca("K6_MONGO_TLS_CA_FILE", "/etc/ca.pem");
  Settings s;
  flags::FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, s);
  const std::string listing = set.Usage();
  for (const char* secret : {"pw-from-env", "uri-secret", "host-secret"}) {
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_THAT(listing, ::testing::HasSubstr("-mongo-tls-ca-file string\n      CA certificates (PEM file) for Mongo "
                                            "TLS (default \"/etc/ca.pem\")\n"));
  // (The host from the environment holds user information: given instead.)
  ASSERT_FALSE(set.Parse({"-mongo-host", "db.example"}));
  ASSERT_FALSE(applyEnvDefaults(set, env));
  EXPECT_EQ(s.MongoUser, "seeder");
  EXPECT_EQ(s.MongoPassword, "pw-from-env");
  EXPECT_EQ(s.MongoURI, "mongodb://seeder:uri-secret@db.example/?tls=true");
  EXPECT_TRUE(s.MongoTLS);
  EXPECT_EQ(s.MongoTLSCAFile, "/etc/ca.pem");
  ASSERT_FALSE(set.Parse({"-mongo-host", "db.example", "-mongo-tls=false", "-mongo-password", "pw-from-args"}));
  ASSERT_FALSE(applyEnvDefaults(set, env));
  EXPECT_FALSE(s.MongoTLS);
  EXPECT_EQ(s.MongoPassword, "pw-from-args");
}

TEST(DefineOptionsTest, MailboxOptionsFromTheEnvironmentAndSecretsUnlisted) {
  ScopedEnv url("MAILHOG_URL", "http://k6:url-secret@mail.example:8025");
  ScopedEnv api("MAILBOX_API", "mailpit");
  ScopedEnv user("MAILBOX_USER", "k6-mail");
  ScopedEnv password("MAILBOX_PASSWORD", "mail-pw-from-env");
  Settings s;
  flags::FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, s);
  ASSERT_FALSE(set.Parse({}));
  ASSERT_FALSE(applyEnvDefaults(set, env));
  EXPECT_EQ(s.Mailhog, "http://k6:url-secret@mail.example:8025");
  EXPECT_EQ(s.MailboxAPI, "mailpit");
  EXPECT_EQ(s.MailboxUser, "k6-mail");
  EXPECT_EQ(s.MailboxPassword, "mail-pw-from-env");
  EXPECT_FALSE(s.MailboxDelete);
  const std::string listing = set.Usage();
  for (const char* secret : {"url-secret", "mail-pw-from-env"}) {
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_THAT(listing, ::testing::HasSubstr("(default \"k6-mail\")"));
  ASSERT_FALSE(set.Parse({"-mailbox-delete"}));
  EXPECT_TRUE(s.MailboxDelete);
}

// A file of a test's own, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("brimwell-secret-" + std::to_string(getpid()) + "-" + std::to_string(next_++));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

TEST(EnvOrFileTest, TheVariableOrItsFileButNeverBoth) {
  const std::string secret = "Top-Secret-9";
  const ScratchFile withNewline(secret + "\n"), without(secret), twoNewlines(secret + "\n\n"),
      lines("line one\nline two\n"), empty(""), newlineOnly("\n"), largest(std::string(kMaxSecretFileBytes, 'x')),
      tooLarge(std::string(kMaxSecretFileBytes, 'x') + "\n");
  const std::string folder = std::filesystem::temp_directory_path().string();
  const std::string missing = folder + "/brimwell-no-such-secret-" + std::to_string(getpid());
  const struct {
    std::optional<std::string> value, file;  // BRIMWELL_TEST_SECRET and BRIMWELL_TEST_SECRET_FILE
    std::string want;                        // the value, or with `fails` a part of the message
    bool fails = false;
  } cases[] = {
      {std::nullopt, std::nullopt, "built-in"},
      {"", "", "built-in"},
      {secret, std::nullopt, secret},
      {secret, "", secret},
      {std::nullopt, withNewline.path(), secret},
      {"", withNewline.path(), secret},
      {std::nullopt, without.path(), secret},
      {std::nullopt, twoNewlines.path(), secret + "\n"},
      {std::nullopt, lines.path(), "line one\nline two"},
      {std::nullopt, largest.path(), std::string(kMaxSecretFileBytes, 'x')},
      {"other", withNewline.path(), "BRIMWELL_TEST_SECRET and BRIMWELL_TEST_SECRET_FILE are both set", true},
      {std::nullopt, missing, "BRIMWELL_TEST_SECRET_FILE: cannot read \"" + missing + "\": No such file", true},
      {std::nullopt, folder, "BRIMWELL_TEST_SECRET_FILE: cannot read \"" + folder + "\": not a regular file (a folder)", true},
      {std::nullopt, empty.path(), "BRIMWELL_TEST_SECRET_FILE: file \"" + empty.path() + "\" is empty", true},
      {std::nullopt, newlineOnly.path(), "file \"" + newlineOnly.path() + "\" is empty", true},
      {std::nullopt, tooLarge.path(), "file \"" + tooLarge.path() + "\" is larger than 65536 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " / " + c.file.value_or("<unset>"));
    ScopedEnv value("BRIMWELL_TEST_SECRET", c.value);
    ScopedEnv file("BRIMWELL_TEST_SECRET_FILE", c.file);
    errors::Result<std::string> got = envOrFile("BRIMWELL_TEST_SECRET", "built-in");
    if (!c.fails) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.want));
    EXPECT_THAT(got.error().Message(), ::testing::Not(::testing::HasSubstr(secret)));
  }
}

TEST(DefineOptionsTest, SecretsFromFilesAndTheFirstUnusableOneReported) {
  const ScratchFile password("pw-from-file\n"), storePassword("store-pw-from-file\n"), invite("invite-from-file");
  const ScratchFile mailboxPassword("mail-pw-from-file\n");
  ScopedEnv passwordFile("ADMIN_PASSWORD_FILE", password.path());
  ScopedEnv storePasswordFile("K6_MONGO_PASSWORD_FILE", storePassword.path());
  ScopedEnv inviteFile("INVITE_CODE_FILE", invite.path());
  ScopedEnv mailboxPasswordFile("MAILBOX_PASSWORD_FILE", mailboxPassword.path());
  {
    Settings s;
    flags::FlagSet set("brimwell");
    const EnvDefaults env = defineOptions(set, s);
    EXPECT_THAT(set.Usage(), ::testing::Not(::testing::HasSubstr("from-file")));
    ASSERT_FALSE(set.Parse({}));
    ASSERT_FALSE(applyEnvDefaults(set, env));
    EXPECT_EQ(s.Password, "pw-from-file");
    EXPECT_EQ(s.MongoPassword, "store-pw-from-file");
    EXPECT_EQ(s.MailboxPassword, "mail-pw-from-file");
    EXPECT_EQ(s.Invite, "invite-from-file");
    ASSERT_FALSE(set.Parse({"-password", "pw-from-args"}));
    ASSERT_FALSE(applyEnvDefaults(set, env));
    EXPECT_EQ(s.Password, "pw-from-args") << "the command line wins";
  }
  ScopedEnv invitation("INVITE_CODE", "invite-from-env");
  ScopedEnv tls("K6_MONGO_TLS", "maybe");
  Settings s;
  flags::FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, s);
  ASSERT_FALSE(set.Parse({}));
  errors::Error err = applyEnvDefaults(set, env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "INVITE_CODE and INVITE_CODE_FILE are both set: set one of them");
  EXPECT_EQ(s.Invite, "R4VASTON");
}

TEST(CheckStoreSettingsTest, PortRangeAndHostWithoutUserInformation) {
  const struct {
    const char* host;
    int64_t port;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"127.0.0.1", 27017, nullptr},
      {"db.example", 1, nullptr},
      {"db.example", 65535, nullptr},
      {"db.example", 0, "invalid value 0 for option -mongo-port: a port is 1 to 65535"},
      {"db.example", -5, "invalid value -5 for option -mongo-port: a port is 1 to 65535"},
      {"db.example", 99999, "invalid value 99999 for option -mongo-port: a port is 1 to 65535"},
      {"admin:pw@db.example", 27017,
       "option -mongo-host holds user information (an \"@\"); give the host alone, the user with -mongo-user and "
       "the password in K6_MONGO_PASSWORD (or with -mongo-password)"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.MongoHost = c.host;
    s.MongoPort = c.port;
    errors::Error err = checkStoreSettings(s);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.host << " " << c.port;
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace brimwell::cmd

namespace brimwell::cmd {
namespace {

// Each case on settings of its own, parsed from the defaults.
TEST(CheckRunSettingsTest, CountParallelTimeoutAndTheOutputThatCarriesSeveralAccounts) {
  ScopedEnv timeout("BRIMWELL_TIMEOUT", std::nullopt);
  const struct {
    std::vector<std::string> args;
    std::string error;  // a part of the message; empty for success
    std::chrono::nanoseconds runTimeout{0};
  } cases[] = {
      {{}, "", std::chrono::seconds(60)},
      {{"-count", "10000", "-parallel", "64", "-output", "json", "-timeout", "59m30s"}, "", std::chrono::seconds(3570)},
      {{"-count", "2", "-output", "csv", "-timeout", "1.5s"}, "", std::chrono::milliseconds(1500)},
      {{"-count", "1", "-output", "shell", "-timeout", "1h"}, "", std::chrono::hours(1)},
      {{"-count", "0"}, "invalid value 0 for option -count: 1 to 10000 (100000 with -accounts store:NAME)"},
      {{"-count", "10001", "-output", "json"}, "invalid value 10001 for option -count"},
      {{"-count", "10001", "-output", "json", "-accounts", "a.jsonl"}, "invalid value 10001 for option -count"},
      {{"-count", "100000", "-output", "json", "-accounts", "store:load"}, "", std::chrono::seconds(60)},
      {{"-count", "100001", "-output", "json", "-accounts", "store:load"},
       "invalid value 100001 for option -count: 1 to 100000"},
      {{"-parallel", "0"}, "invalid value 0 for option -parallel: 1 to 64"},
      {{"-parallel", "65"}, "invalid value 65 for option -parallel"},
      {{"-timeout", "60"}, "missing unit in duration \"60\""},
      {{"-timeout", "0s"}, "a timeout is above 0s"},
      {{"-timeout", "-5s"}, "a timeout is above 0s"},
      {{"-timeout", "1h0m1s"}, "at most 1h0m0s"},
      {{"-count", "2"}, "-output shell carries one account: with -count 2 use -output json or -output csv"},
      {{"-count", "3", "-output", "dotenv"}, "-output dotenv carries one account: with -count 3 use -output json"},
      {{"-accounts", "a.jsonl", "-revoke"}, "", std::chrono::seconds(60)},
      {{"-revoke"}, "-revoke removes the grants of an accounts file: give -accounts"},
      {{"-accounts", "a.jsonl", "-revoke", "-dry-run"}, "-revoke writes to the store: it cannot be a -dry-run"},
      // -revoke writes no result, so -output's rules do not apply to it.
      {{"-accounts", "a.jsonl", "-revoke", "-count", "2"}, "", std::chrono::seconds(60)},
      {{"-check", "-dry-run", "-count", "3", "-output", "json"}, "", std::chrono::seconds(60)},
      {{"-accounts", "a.jsonl", "-revoke", "-check"}, "-check makes the checks of a run that registers"},
  };
  ScopedEnv accounts("BRIMWELL_ACCOUNTS", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Settings s;
    flags::FlagSet set("brimwell");
    (void)defineOptions(set, s);  // the environment holds nothing for these options
    ASSERT_FALSE(set.Parse(c.args));
    errors::Error err = checkRunSettings(s);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(s.RunTimeout, c.runTimeout);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.error));
    }
  }
}

// The listing shows the default that a run would use: where the
// environment's value cannot be used, the option's line says so instead of
// showing the built-in default that the run then refuses.
TEST(DefineOptionsTest, TheListingNamesAnUnusableVariableInItsOptionsLine) {
  const struct {
    const char* variable;
    const char* value;
    const char* line;  // the option's line in the listing
  } cases[] = {
      {"K6_MONGO_PORT", "-5",
       "Mongo port (no default: K6_MONGO_PORT=-5: read as -5 (the decimal number at its start), and a port is 1 to "
       "65535)\n"},
      {"K6_MONGO_PORT", "0x1f", "Mongo port (no default: K6_MONGO_PORT=0x1f: read as 0 "},
      {"K6_MONGO_PORT", "70000", "Mongo port (no default: K6_MONGO_PORT=70000: read as 70000 "},
      {"K6_MONGO_PORT", "27018", "Mongo port (default 27018)\n"},
      {"BRIMWELL_TIMEOUT", "abc", "(a duration such as 60s or 5m) (no default: BRIMWELL_TIMEOUT=abc: invalid duration"},
      {"K6_MONGO_TLS", "maybe", "Connect to Mongo over TLS (no default: K6_MONGO_TLS=maybe: use 1, true or yes"},
      {"MAILBOX_API", "pop3", "or mailpit (no default: MAILBOX_API=pop3: auto, mailhog or mailpit)\n"},
      {"ADMIN_EMAIL", "nobody", "Admin email (no default: ADMIN_EMAIL=nobody: an address is local-part@domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv variable(c.variable, c.value);
    Settings s;
    flags::FlagSet set("brimwell");
    (void)defineOptions(set, s);
    const std::string listing = set.Usage();
    EXPECT_THAT(listing, ::testing::HasSubstr(c.line));
    EXPECT_EQ(listing.find("(no default:"), listing.rfind("(no default:")) << "one line only";
  }
}

// Messages name the run's deadline by what set it, never by an option that
// was not given.
TEST(DefineOptionsTest, TheRunTimeoutIsNamedByWhatSetIt) {
  const struct {
    std::optional<std::string> env;
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {std::nullopt, {}, "60s, the default of -timeout"},
      {"5m", {}, "BRIMWELL_TIMEOUT=5m"},
      {"5m", {"-timeout", "2s"}, "-timeout 2s"},
      {std::nullopt, {"-timeout=90s"}, "-timeout 90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv timeout("BRIMWELL_TIMEOUT", c.env);
    Settings s;
    flags::FlagSet set("brimwell");
    const EnvDefaults env = defineOptions(set, s);
    ASSERT_FALSE(set.Parse(c.args));
    ASSERT_FALSE(applyEnvDefaults(set, env));
    EXPECT_EQ(runTimeoutName(set, s.TimeoutText), c.name);
  }
}

TEST(DefineOptionsTest, TimeoutFromTheEnvironmentAndAnUnusableOneReported) {
  {
    ScopedEnv timeout("BRIMWELL_TIMEOUT", "5m");
    Settings s;
    flags::FlagSet set("brimwell");
    const EnvDefaults env = defineOptions(set, s);
    ASSERT_FALSE(set.Parse({}));
    ASSERT_FALSE(applyEnvDefaults(set, env));
    ASSERT_FALSE(checkRunSettings(s));
    EXPECT_EQ(s.RunTimeout, std::chrono::minutes(5));
    EXPECT_THAT(set.Usage(), ::testing::HasSubstr("5m"));
  }
  ScopedEnv timeout("BRIMWELL_TIMEOUT", "soon");
  Settings s;
  flags::FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, s);
  ASSERT_FALSE(set.Parse({}));
  errors::Error err = applyEnvDefaults(set, env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "BRIMWELL_TIMEOUT=soon: invalid duration \"soon\"");
  EXPECT_EQ(s.TimeoutText, "60s");
}

}  // namespace
}  // namespace brimwell::cmd
