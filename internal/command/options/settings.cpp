#include "internal/command/options/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/options/duration_text.hpp"
#include "internal/command/options/secret_file.hpp"
#include "internal/command/output/dotenv_output.hpp"
#include "internal/command/output/output.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/text/text.hpp"
#include "internal/library/text/utf8.hpp"

namespace brimwell::cmd {
namespace {

constexpr char kProgram[] = "brimwell";

struct CommandLine {
  Settings values;
  flags::FlagSet set{kProgram};
  errors::Error environment;  // an environment value that cannot be used
  CommandLine() { environment = defineOptions(set, values); }
};

// Built on first use, which is the dynamic initialisation of the holders
// below, so the environment is read while the process starts.
CommandLine& commandLine() {
  static CommandLine* line = new CommandLine;  // lives as long as the process
  return *line;
}

using TextOption = std::pair<const char*, const std::string*>;

// The option values that -output json must carry exactly; -output dotenv
// writes the ones the result holds.
errors::Error checkOutputFormat(const Settings& s) {
  if (s.Output == kOutputShell || s.Output == kOutputCSV) return {};
  if (s.Output == kOutputJSON) {
    const TextOption texts[] = {{"email", &s.Email}, {"password", &s.Password}, {"tenant", &s.Tenant},
                                {"tenant-id", &s.TenantID}};
    for (const auto& text : texts) {
      if (!text::IsUTF8(*text.second)) return format::Errorf("-output json: the -%s value is not UTF-8", text.first);
    }
    return {};
  }
  if (s.Output == kOutputDotenv) {
    const TextOption texts[] = {{"email", &s.Email}, {"password", &s.Password}, {"tenant-id", &s.TenantID}};
    for (const auto& text : texts) {
      if (errors::Error err = checkDotenvValue(*text.second)) {
        return format::Errorf("-output dotenv: the -%s value %v", text.first, err);
      }
    }
    return {};
  }
  return format::Errorf("invalid value %q for option -output: shell, json, csv or dotenv", s.Output);
}

errors::Error checkMailboxAPI(const Settings& s) {
  if (s.MailboxAPI == kMailboxAuto || s.MailboxAPI == kMailboxMailHog || s.MailboxAPI == kMailboxMailpit) return {};
  return format::Errorf("invalid value %q for option -mailbox-api: auto, mailhog or mailpit", s.MailboxAPI);
}

constexpr int64_t kLowestPort = 1;
constexpr int64_t kHighestPort = 65535;

constexpr char kTimeoutEnv[] = "BRIMWELL_TIMEOUT";
constexpr char kDefaultTimeout[] = "60s";  // kRunDeadline

// Why `text` is no usable run timeout, or the empty error.
errors::Error checkTimeoutText(const std::string& text, std::chrono::nanoseconds* out) {
  auto d = parseDuration(text);
  if (!d.ok()) return d.error();
  if (d->count() <= 0 || *d > kMaxTimeout) {
    return format::Errorf("%q: a timeout is above 0s and at most %v", text, std::chrono::nanoseconds(kMaxTimeout));
  }
  *out = *d;
  return {};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string envOr(const std::string& k, const std::string& def) {
  const char* v = std::getenv(k.c_str());
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

errors::Result<std::string> envOrFile(const std::string& k, const std::string& def) {
  const std::string fileVariable = k + "_FILE";
  const std::string path = envOr(fileVariable, "");
  if (path.empty()) return envOr(k, def);
  if (!envOr(k, "").empty()) return format::Errorf("%s and %s are both set: set one of them", k, fileVariable);
  errors::Result<std::string> secret = readSecretFile(path);
  if (!secret.ok()) return format::Errorf("%s: %w", fileVariable, secret.error());
  return secret;
}

int64_t envOrInt(const std::string& k, int64_t def) {
  const char* v = std::getenv(k.c_str());
  if (v == nullptr) return def;
  std::string_view s(v);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The magnitude's limit by sign, so that the most negative value fits.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  if (text::ScanDecimal(s, limit + 1, &magnitude) == 0 || magnitude > limit) return def;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

errors::Result<bool> envOrBool(const std::string& k, bool def) {
  const char* v = std::getenv(k.c_str());
  if (v == nullptr || *v == '\0') return def;
  for (std::string_view yes : {"1", "true", "yes"}) {
    if (text::EqualFold(v, yes)) return true;
  }
  for (std::string_view no : {"0", "false", "no"}) {
    if (text::EqualFold(v, no)) return false;
  }
  return format::Errorf("invalid boolean value %q in %s: use 1, true or yes, or 0, false or no", v, k);
}

errors::Error defineOptions(flags::FlagSet& set, Settings& s) {
  errors::Error unusable;  // the first environment value that cannot be used
  auto secret = [&unusable](const char* k, const char* def) {
    errors::Result<std::string> value = envOrFile(k, def);
    if (value.ok()) return *value;
    if (!unusable) unusable = value.error();
    return std::string(def);
  };
  set.String(s.Base, "base", envOr("BASE_URL", "http://127.0.0.1:8888"), "Varden base URL");
  // A URL with user information keeps its default out of the listing: it
  // holds the mailbox password.
  std::string mailhog = envOr("MAILHOG_URL", "http://127.0.0.1:8025");
  if (curl::SplitUserInfo(mailhog).url == mailhog) {
    set.String(s.Mailhog, "mailhog", std::move(mailhog), "MailHog HTTP API URL");
  } else {
    set.SecretString(s.Mailhog, "mailhog", std::move(mailhog), "MailHog HTTP API URL");
  }
  set.String(s.MailboxAPI, "mailbox-api", envOr("MAILBOX_API", std::string(kMailboxAuto)),
             "Mailbox API at -mailhog: auto (ask which one answers), mailhog or mailpit");
  set.String(s.MailboxUser, "mailbox-user", envOr("MAILBOX_USER", ""), "Mailbox login user (HTTP basic auth)");
  set.SecretString(s.MailboxPassword, "mailbox-password", secret("MAILBOX_PASSWORD", ""),
                   "Mailbox login password (better given in MAILBOX_PASSWORD)");
  set.Bool(s.MailboxDelete, "mailbox-delete", false, "Delete the code's mail after a successful confirm");
  set.String(s.Tenant, "tenant", envOr("TENANT_SLUG", "k6-tenant"), "Tenant slug");
  set.SecretString(s.Invite, "invite", secret("INVITE_CODE", "R4VASTON"), "Invite code");
  set.String(s.Email, "email", envOr("ADMIN_EMAIL", "k6-admin@example.test"), "Admin email");
  set.SecretString(s.Password, "password", secret("ADMIN_PASSWORD", "T3-Frost-Loom-8#"), "Admin password");
  // A host with user information is refused after parsing; until then its
  // default stays out of the listing, as it may hold a password.
  std::string host = envOr("K6_MONGO_HOST", "127.0.0.1");
  if (host.find('@') == std::string::npos) {
    set.String(s.MongoHost, "mongo-host", std::move(host), "Mongo host");
  } else {
    set.SecretString(s.MongoHost, "mongo-host", std::move(host), "Mongo host");
  }
  set.Int64(s.MongoPort, "mongo-port", envOrInt("K6_MONGO_PORT", 27017), "Mongo port");
  set.String(s.MongoDB, "mongo-db", envOr("K6_MONGO_DB", "varden_k6"), "Mongo database");
  set.SecretString(s.MongoURI, "mongo-uri", envOr("K6_MONGO_URI", ""),
                   "Mongo connection string; when set, the other -mongo-* options but -mongo-db are not used");
  set.String(s.MongoUser, "mongo-user", envOr("K6_MONGO_USER", ""), "Mongo user");
  set.SecretString(s.MongoPassword, "mongo-password", secret("K6_MONGO_PASSWORD", ""),
                   "Mongo password (better given in K6_MONGO_PASSWORD)");
  set.String(s.MongoAuthSource, "mongo-auth-source", envOr("K6_MONGO_AUTH_SOURCE", ""),
             "Mongo database that holds the user");
  set.String(s.MongoReplicaSet, "mongo-replica-set", envOr("K6_MONGO_REPLICA_SET", ""), "Mongo replica-set name");
  errors::Result<bool> tls = envOrBool("K6_MONGO_TLS", false);
  if (!tls.ok() && !unusable) unusable = tls.error();
  set.Bool(s.MongoTLS, "mongo-tls", tls.ok() && *tls, "Connect to Mongo over TLS");
  set.String(s.MongoTLSCAFile, "mongo-tls-ca-file", envOr("K6_MONGO_TLS_CA_FILE", ""),
             "CA certificates (PEM file) for Mongo TLS");
  set.String(s.TenantID, "tenant-id", envOr("ADMIN_TENANT_ID", ""), "Override resolved tenant_id (skip lookup)");
  set.Int64(s.PollSecs, "otp-timeout", 10, "MailHog OTP poll timeout (seconds)");
  set.Bool(s.DryRun, "dry-run", false, "Skip Mongo writes; only test register flow");
  set.String(s.Output, "output", std::string(kOutputShell),
             "Output format: shell (export lines), json (one object) or dotenv (KEY=VALUE lines)");
  set.String(s.OutputFile, "output-file", "",
             "Write the output to this file (mode 0600, replaced whole) instead of standard output");
  set.Int64(s.Count, "count", 1, "Number of admins to register, confirm and grant (1 to 10000)");
  set.Int64(s.Parallel, "parallel", 8, "Registrations and confirmations in flight at once (1 to 64)");
  std::string timeout = envOr(kTimeoutEnv, kDefaultTimeout);
  std::chrono::nanoseconds unused{0};
  if (errors::Error err = checkTimeoutText(timeout, &unused)) {
    timeout = kDefaultTimeout;
    if (!unusable) unusable = format::Errorf("invalid value in %s: %v", kTimeoutEnv, err);
  }
  set.String(s.TimeoutText, "timeout", std::move(timeout), "Deadline of the whole run (a duration such as 60s or 5m)");
  set.Bool(s.Version, "version", false, "Print the version and exit");
  return unusable;
}

errors::Error checkStoreSettings(const Settings& s) {
  if (s.MongoPort < kLowestPort || s.MongoPort > kHighestPort) {
    return format::Errorf("invalid value %d for option -mongo-port: a port is %d to %d", s.MongoPort, kLowestPort,
                          kHighestPort);
  }
  if (s.MongoHost.find('@') != std::string::npos) {
    return format::Errorf(
        "option -mongo-host holds user information (an \"@\"); give the host alone, the user with -mongo-user "
        "and the password in K6_MONGO_PASSWORD (or with -mongo-password)");
  }
  return {};
}

errors::Error checkRunSettings(Settings& s) {
  if (s.Count < 1 || s.Count > kMaxCount) {
    return format::Errorf("invalid value %d for option -count: 1 to %d", s.Count, kMaxCount);
  }
  if (s.Parallel < 1 || s.Parallel > kMaxParallel) {
    return format::Errorf("invalid value %d for option -parallel: 1 to %d", s.Parallel, kMaxParallel);
  }
  if (errors::Error err = checkTimeoutText(s.TimeoutText, &s.RunTimeout)) {
    return format::Errorf("invalid value for option -timeout: %v", err);
  }
  if (s.Count > 1 && (s.Output == kOutputShell || s.Output == kOutputDotenv)) {
    return format::Errorf("-output %s carries one account: with -count %d use -output json or -output csv", s.Output,
                          s.Count);
  }
  return {};
}

const std::string& flagBase = commandLine().values.Base;
const std::string& flagMailhog = commandLine().values.Mailhog;
const std::string& flagMailboxAPI = commandLine().values.MailboxAPI;
const std::string& flagMailboxUser = commandLine().values.MailboxUser;
const std::string& flagMailboxPassword = commandLine().values.MailboxPassword;
const bool& flagMailboxDelete = commandLine().values.MailboxDelete;
const std::string& flagTenant = commandLine().values.Tenant;
const std::string& flagInvite = commandLine().values.Invite;
const std::string& flagEmail = commandLine().values.Email;
const std::string& flagPassword = commandLine().values.Password;
const std::string& flagMongoHost = commandLine().values.MongoHost;
const int64_t& flagMongoPort = commandLine().values.MongoPort;
const std::string& flagMongoDB = commandLine().values.MongoDB;
const std::string& flagMongoURI = commandLine().values.MongoURI;
const std::string& flagMongoUser = commandLine().values.MongoUser;
const std::string& flagMongoPassword = commandLine().values.MongoPassword;
const std::string& flagMongoAuthSource = commandLine().values.MongoAuthSource;
const std::string& flagMongoReplicaSet = commandLine().values.MongoReplicaSet;
const bool& flagMongoTLS = commandLine().values.MongoTLS;
const std::string& flagMongoTLSCAFile = commandLine().values.MongoTLSCAFile;
const std::string& flagTenantID = commandLine().values.TenantID;
const int64_t& flagPollSecs = commandLine().values.PollSecs;
const bool& flagDryRun = commandLine().values.DryRun;
const std::string& flagOutput = commandLine().values.Output;
const std::string& flagOutputFile = commandLine().values.OutputFile;
const int64_t& flagCount = commandLine().values.Count;
const int64_t& flagParallel = commandLine().values.Parallel;
const std::chrono::nanoseconds& flagRunTimeout = commandLine().values.RunTimeout;

const errors::Error ErrVersion = errors::New("version requested");

errors::Error parseArgs(const std::vector<std::string>& args) {
  CommandLine& line = commandLine();
  if (errors::Error err = line.set.Parse(args)) return err;
  if (line.values.Version) return ErrVersion;
  if (!line.set.Args().empty()) {
    return format::Errorf("unexpected argument %q: brimwell takes no arguments, and options end at the first word "
                          "that is not one",
                          line.set.Args().front());
  }
  if (line.environment) return line.environment;
  if (errors::Error err = checkStoreSettings(line.values)) return err;
  if (errors::Error err = checkMailboxAPI(line.values)) return err;
  if (errors::Error err = checkOutputFormat(line.values)) return err;
  return checkRunSettings(line.values);
}

std::string usage() { return commandLine().set.Usage(); }

}  // namespace brimwell::cmd
