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

// Member order matters: environment is initialised by defineOptions, which needs values and set
// already built. The resolvers it returns keep references into values, so an instance must stay at
// one address.
struct CommandLine {
  Settings values;
  flags::FlagSet set{kProgram};
  EnvDefaults environment;
  CommandLine() : environment(defineOptions(set, values)) {}
};

// Built on first use, which is the dynamic initialisation of the holders
// below, so the environment is read while the process starts.
CommandLine& commandLine() {
  // A function-local static is built once, on the first call, so all the flag references and
  // parseArgs share one object whichever asks first.
  static CommandLine* line = new CommandLine;  // lives as long as the process
  return *line;
}

using TextOption = std::pair<const char*, const std::string*>;

// The option values that -output json must carry exactly; -output dotenv
// writes the ones the result holds.
errors::Error checkOutputFormat(const Settings& s) {
  if (s.Output == kOutputShell || s.Output == kOutputCSV) return {};
  if (s.Output == kOutputJSON || s.Output == kOutputK8sSecret) {
    const TextOption texts[] = {{"email", &s.Email}, {"password", &s.Password}, {"tenant", &s.Tenant},
                                {"tenant-id", &s.TenantID}};
    for (const auto& text : texts) {
      if (!text::IsUTF8(*text.second)) {
        return format::Errorf("-output %s: the -%s value is not UTF-8", s.Output, text.first);
      }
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
  return format::Errorf("invalid value %q for option -output: shell, json, csv, dotenv or k8s-secret", s.Output);
}

errors::Error checkSecretNameOption(const Settings& s) {
  if (errors::Error err = checkSecretName(s.K8sSecretName)) {
    return format::Errorf("invalid value %q for option -k8s-secret-name: %v", s.K8sSecretName, err);
  }
  return {};
}

// The comparison is exact, so "Mailpit" with a capital is refused. It serves both the environment
// default and the final option value.
bool isMailboxAPI(std::string_view name) {
  return name == kMailboxAuto || name == kMailboxMailHog || name == kMailboxMailpit;
}

constexpr char kMailboxAPIs[] = "auto, mailhog or mailpit";

// Needed besides the test in defineOptions, which sees only the environment's value and not one
// from the command line.
errors::Error checkMailboxAPI(const Settings& s) {
  if (isMailboxAPI(s.MailboxAPI)) return {};
  return format::Errorf("invalid value %q for option -mailbox-api: %s", s.MailboxAPI, kMailboxAPIs);
}

constexpr int64_t kLowestPort = 1;
constexpr int64_t kHighestPort = 65535;

constexpr char kTimeoutEnv[] = "BRIMWELL_TIMEOUT";
constexpr char kDefaultTimeout[] = "60s";  // kRunDeadline
constexpr int64_t kDefaultPort = 27017;
constexpr char kDefaultEmail[] = "k6-admin@example.test";

// Why `text` is no usable run timeout, or the empty error.
errors::Error checkTimeoutText(const std::string& text, std::chrono::nanoseconds* out) {
  auto d = parseDuration(text);
  if (!d.ok()) return d.error();
  // parseDuration accepts "0" and "-2s" as durations, so the lower bound has to be enforced here.
  // On failure *out is left untouched.
  if (d->count() <= 0 || *d > kMaxTimeout) {
    return format::Errorf("%q: a timeout is above 0s and at most %v", text, std::chrono::nanoseconds(kMaxTimeout));
  }
  *out = *d;
  return {};
}

// A newline is not in the set, so envOrInt finds no digit at the front of "\n27017" and returns
// its default.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The error about environment variable `k`, whose value is no secret:
// "K=VALUE: why".
errors::Error envError(const char* k, std::string_view why) {
  // Reads the variable again, so the message shows what the user set even where the caller already
  // replaced it by a default. An unset variable shows as empty.
  const char* value = std::getenv(k);
  return format::Errorf("%s=%s: %s", k, format::Printable(value != nullptr ? value : ""), why);
}

// Defines the secret option `name` with the built-in default `def`: the
// listing shows none, and the environment's value, from `k` or its file, is
// read only when the command line gives none.
EnvDefault secretOption(flags::FlagSet& set, std::string& holder, const char* name, const char* k, const char* def,
                        const char* usage) {
  // The resolver keeps a reference to holder and the bare pointer k, so both must outlive the
  // returned entry; the callers pass Settings fields and string literals.
  set.SecretString(holder, name, def, usage);
  return {name, [&holder, k]() -> errors::Error {
            // The default asked for is empty, so an empty result means that the environment gives
            // nothing and holder keeps def.
            errors::Result<std::string> value = envOrFile(k, "");
            if (!value.ok()) return value.error();
            if (!value->empty()) holder = std::move(value).value();
            return {};
          }};
}

}  // namespace

// An empty variable counts as unset, so setting one to "" cannot clear a built-in default.
std::string envOr(const std::string& k, const std::string& def) {
  const char* v = std::getenv(k.c_str());
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

// For k = ADMIN_PASSWORD the file's path comes from ADMIN_PASSWORD_FILE. Without a path this is
// plain envOr; with one, def is never used, and a file that cannot be read is an error.
errors::Result<std::string> envOrFile(const std::string& k, const std::string& def) {
  const std::string fileVariable = k + "_FILE";
  const std::string path = envOr(fileVariable, "");
  if (path.empty()) return envOr(k, def);
  // Two sources are refused rather than ranked, so a stale variable cannot quietly win over the
  // file.
  if (!envOr(k, "").empty()) return format::Errorf("%s and %s are both set: set one of them", k, fileVariable);
  errors::Result<std::string> secret = readSecretFile(path);
  if (!secret.ok()) return format::Errorf("%s: %w", fileVariable, secret.error());
  return secret;
}

std::vector<std::pair<std::string, std::string>> secretFilesNamed() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* k : {"ADMIN_PASSWORD", "INVITE_CODE", "K6_MONGO_PASSWORD", "MAILBOX_PASSWORD"}) {
    const std::string variable = std::string(k) + "_FILE";
    const std::string path = envOr(variable, "");
    if (!path.empty()) files.emplace_back(variable, path);
  }
  return files;
}

// Reads the number at the front and ignores what follows: "27017x" gives 27017. Only the 64-bit
// range is checked here, so 70000 comes back as it is and a port's range is the caller's concern.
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
  // The scan is capped at limit + 1, so a number too long for 64 bits still compares as above the
  // limit instead of wrapping round to a small one.
  if (text::ScanDecimal(s, limit + 1, &magnitude) == 0 || magnitude > limit) return def;
  // The negation is done unsigned because the magnitude 2^63 has no positive signed counterpart; 0
  // - 2^63 wraps to the bits of the most negative value.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Letter case does not matter, but an unknown word such as "on" is an error rather than def, so a
// mistyped setting is noticed. Blanks are not trimmed.
errors::Result<bool> envOrBool(const std::string& k, bool def) {
  const char* v = std::getenv(k.c_str());
  if (v == nullptr || *v == '\0') return def;
  for (std::string_view yes : {"1", "true", "yes"}) {
    if (text::EqualFold(v, yes)) return true;
  }
  for (std::string_view no : {"0", "false", "no"}) {
    if (text::EqualFold(v, no)) return false;
  }
  return envError(k.c_str(), "use 1, true or yes, or 0, false or no");
}

EnvDefaults defineOptions(flags::FlagSet& set, Settings& s) {
  EnvDefaults env;
  // An environment value that was found unusable as it was read: the option
  // kept its built-in default, and the error stands unless the command line
  // gives the option.
  // The listing names the variable in that option's line.
  std::vector<std::pair<const char*, std::string>> unusableLines;
  auto unusable = [&env, &unusableLines](const char* option, errors::Error err) {
    env.push_back({option, [err] { return err; }});
    unusableLines.emplace_back(option, err.Message());
  };
  // A URL with user information keeps its default out of the listing: it
  // holds the service's or the mailbox's password.
  auto url = [&set](std::string& holder, const char* name, std::string value, const char* usage) {
    if (curl::SplitUserInfo(value).url == value && value.find('@') == std::string::npos) {
      set.String(holder, name, std::move(value), usage);
    } else {
      set.SecretString(holder, name, std::move(value), usage);
    }
  };
  url(s.Base, "base", envOr("BASE_URL", "http://127.0.0.1:8888"), "Varden base URL");
  url(s.Mailhog, "mailhog", envOr("MAILHOG_URL", "http://127.0.0.1:8025"), "MailHog HTTP API URL");
  std::string api = envOr("MAILBOX_API", std::string(kMailboxAuto));
  if (!isMailboxAPI(api)) {
    unusable("mailbox-api", envError("MAILBOX_API", kMailboxAPIs));
    api = kMailboxAuto;
  }
  set.String(s.MailboxAPI, "mailbox-api", std::move(api),
             "Mailbox API at -mailhog: auto (ask which one answers), mailhog or mailpit");
  set.String(s.MailboxUser, "mailbox-user", envOr("MAILBOX_USER", ""), "Mailbox login user (HTTP basic auth)");
  env.push_back(secretOption(set, s.MailboxPassword, "mailbox-password", "MAILBOX_PASSWORD", "",
                             "Mailbox login password (better given in MAILBOX_PASSWORD)"));
  set.Bool(s.MailboxDelete, "mailbox-delete", false, "Delete the code's mail after a successful confirm");
  set.String(s.Tenant, "tenant", envOr("TENANT_SLUG", "k6-tenant"), "Tenant slug");
  env.push_back(secretOption(set, s.Invite, "invite", "INVITE_CODE", "R4VASTON", "Invite code"));
  std::string email = envOr("ADMIN_EMAIL", kDefaultEmail);
  if (errors::Error err = checkAddress(email)) {
    unusable("email", envError("ADMIN_EMAIL", err.Message()));
    email = kDefaultEmail;
  }
  set.String(s.Email, "email", std::move(email), "Admin email");
  env.push_back(secretOption(set, s.Password, "password", "ADMIN_PASSWORD", "T3-Frost-Loom-8#", "Admin password"));
  // A host with user information is refused, without being quoted: it may
  // hold a password. So is its default in the listing.
  std::string host = envOr("K6_MONGO_HOST", "127.0.0.1");
  if (host.find('@') == std::string::npos) {
    set.String(s.MongoHost, "mongo-host", std::move(host), "Mongo host");
  } else {
    set.SecretString(s.MongoHost, "mongo-host", std::move(host), "Mongo host");
    unusable("mongo-host", errors::New("K6_MONGO_HOST holds user information (an \"@\"); give the host alone, the "
                                       "user in K6_MONGO_USER and the password in K6_MONGO_PASSWORD"));
  }
  int64_t port = envOrInt("K6_MONGO_PORT", kDefaultPort);
  if (port < kLowestPort || port > kHighestPort) {
    unusable("mongo-port", envError("K6_MONGO_PORT", format::Sprintf("read as %d (the decimal number at its start), "
                                                                     "and a port is %d to %d",
                                                                     port, kLowestPort, kHighestPort)));
    port = kDefaultPort;
  }
  set.Int64(s.MongoPort, "mongo-port", port, "Mongo port");
  set.String(s.MongoDB, "mongo-db", envOr("K6_MONGO_DB", "varden_k6"), "Mongo database");
  set.SecretString(s.MongoURI, "mongo-uri", envOr("K6_MONGO_URI", ""),
                   "Mongo connection string; when set, the other -mongo-* options but -mongo-db are not used");
  set.String(s.MongoUser, "mongo-user", envOr("K6_MONGO_USER", ""), "Mongo user");
  env.push_back(secretOption(set, s.MongoPassword, "mongo-password", "K6_MONGO_PASSWORD", "",
                             "Mongo password (better given in K6_MONGO_PASSWORD)"));
  set.String(s.MongoAuthSource, "mongo-auth-source", envOr("K6_MONGO_AUTH_SOURCE", ""),
             "Mongo database that holds the user");
  set.String(s.MongoReplicaSet, "mongo-replica-set", envOr("K6_MONGO_REPLICA_SET", ""), "Mongo replica-set name");
  errors::Result<bool> tls = envOrBool("K6_MONGO_TLS", false);
  if (!tls.ok()) unusable("mongo-tls", tls.error());
  set.Bool(s.MongoTLS, "mongo-tls", tls.ok() && *tls, "Connect to Mongo over TLS");
  set.String(s.MongoTLSCAFile, "mongo-tls-ca-file", envOr("K6_MONGO_TLS_CA_FILE", ""),
             "CA certificates (PEM file) for Mongo TLS");
  set.String(s.TenantID, "tenant-id", envOr("ADMIN_TENANT_ID", ""), "Override resolved tenant_id (skip lookup)");
  set.Int64(s.PollSecs, "otp-timeout", 10, "MailHog OTP poll timeout (seconds)");
  set.Bool(s.DryRun, "dry-run", false, "Skip Mongo writes; only test register flow");
  set.String(s.Output, "output", std::string(kOutputShell),
             "Output format: shell (export lines), dotenv (KEY=VALUE lines), json (one object; an array of them "
             "with -count), csv (a header line and a row per account) or k8s-secret (a Kubernetes Secret: the "
             "four values, or with -count the json array as admins.json, over several Secrets past 1 MiB)");
  set.String(s.OutputFile, "output-file", "",
             "Write the output to this file (mode 0600, replaced whole) instead of standard output");
  set.String(s.K8sSecretName, "k8s-secret-name", std::string(kDefaultSecretName),
             "Name of the Secret that -output k8s-secret writes");
  set.String(s.Report, "report", "",
             "Write a JSON report of the run to this file (mode 0600, replaced whole), also when the run fails");
  set.Int64(s.Count, "count", 1,
            "Number of admins to register, confirm and grant (1 to 10000, 100000 with -accounts store:NAME)");
  set.Int64(s.Parallel, "parallel", 8, "Registrations and confirmations in flight at once (1 to 64)");
  std::string timeout = envOr(kTimeoutEnv, kDefaultTimeout);
  std::chrono::nanoseconds unused{0};
  if (errors::Error err = checkTimeoutText(timeout, &unused)) {
    unusable("timeout", envError(kTimeoutEnv, err.Message()));
    timeout = kDefaultTimeout;
  }
  set.String(s.TimeoutText, "timeout", std::move(timeout), "Deadline of the whole run (a duration such as 60s or 5m)");
  set.String(s.Accounts, "accounts", envOr("BRIMWELL_ACCOUNTS", ""),
             "Accounts file, or store:NAME for pool NAME in the store: keep the run's accounts there and reuse them "
             "in later runs");
  set.Bool(s.Revoke, "revoke", false, "Remove the tenant_admin grants of the -accounts file's accounts and exit");
  set.Bool(s.Check, "check", false,
           "Make every check of a run and change nothing: options, files, store, mailbox, service; then exit");
  set.Bool(s.Version, "version", false, "Print the version and exit");
  for (auto& [option, why] : unusableLines) set.NoDefault(option, std::move(why));
  return env;
}

// Must run after set.Parse, which settles what was given. It stops at the first error, leaving
// later secrets unresolved.
errors::Error applyEnvDefaults(const flags::FlagSet& set, const EnvDefaults& env) {
  for (const EnvDefault& d : env) {
    // An option on the command line makes its environment variable irrelevant, so neither a bad
    // value nor an unreadable secret file for it can fail the run.
    if (set.Given(d.option)) continue;
    if (errors::Error err = d.resolve()) return err;
  }
  return {};
}

std::string runTimeoutName(const flags::FlagSet& set, const std::string& text) {
  if (set.Given("timeout")) return "-timeout " + text;
  if (!envOr(kTimeoutEnv, "").empty()) return std::string(kTimeoutEnv) + "=" + text;
  return text + ", the default of -timeout";
}

// Wants one "@" with at least one character on each side: "a@b" passes, while "@b", "a@" and
// "a@b@c" fail. Nothing else about the address is examined.
errors::Error checkAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
      address.find('@', at + 1) == std::string_view::npos) {
    return {};
  }
  return errors::New("an address is local-part@domain, with one \"@\"");
}

// Covers values from the command line; an unusable environment value has been reported by
// applyEnvDefaults before this runs.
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
  // The pool's prefix, as the pool's own code reads it.
  const int64_t most = s.Accounts.rfind("store:", 0) == 0 ? kMaxPoolCount : kMaxCount;
  if (s.Count < 1 || s.Count > most) {
    return format::Errorf("invalid value %d for option -count: 1 to %d%s", s.Count, most,
                          most == kMaxCount ? " (100000 with -accounts store:NAME)" : "");
  }
  if (s.Parallel < 1 || s.Parallel > kMaxParallel) {
    return format::Errorf("invalid value %d for option -parallel: 1 to %d", s.Parallel, kMaxParallel);
  }
  if (errors::Error err = checkTimeoutText(s.TimeoutText, &s.RunTimeout)) {
    return format::Errorf("invalid value for option -timeout: %v", err);
  }
  if (!s.Revoke && s.Count > 1 && (s.Output == kOutputShell || s.Output == kOutputDotenv)) {
    return format::Errorf("-output %s carries one account: with -count %d use -output json or -output csv", s.Output,
                          s.Count);
  }
  if (s.Revoke && s.Accounts.empty()) return errors::New("-revoke removes the grants of an accounts file: give -accounts");
  if (s.Revoke && s.DryRun) return errors::New("-revoke writes to the store: it cannot be a -dry-run");
  if (s.Revoke && s.Check) return errors::New("-check makes the checks of a run that registers: it cannot be a -revoke");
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
const std::string& flagK8sSecretName = commandLine().values.K8sSecretName;
const std::string& flagReport = commandLine().values.Report;
const int64_t& flagCount = commandLine().values.Count;
const int64_t& flagParallel = commandLine().values.Parallel;
const std::chrono::nanoseconds& flagRunTimeout = commandLine().values.RunTimeout;
const std::string& flagRunTimeoutName = commandLine().values.RunTimeoutName;
const std::string& flagAccounts = commandLine().values.Accounts;
const bool& flagRevoke = commandLine().values.Revoke;
const bool& flagCheck = commandLine().values.Check;

// A signal rather than a failure: parseArgs returns it when -version was given, so the caller can
// tell that case from a real error.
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
  if (errors::Error err = applyEnvDefaults(line.set, line.environment)) return err;
  if (errors::Error err = checkAddress(line.values.Email)) {
    return format::Errorf("invalid value %q for option -email: %v", line.values.Email, err);
  }
  if (errors::Error err = checkStoreSettings(line.values)) return err;
  if (errors::Error err = checkMailboxAPI(line.values)) return err;
  if (errors::Error err = checkOutputFormat(line.values)) return err;
  if (errors::Error err = checkSecretNameOption(line.values)) return err;
  if (errors::Error err = checkRunSettings(line.values)) return err;
  line.values.RunTimeoutName = runTimeoutName(line.set, line.values.TimeoutText);
  return {};
}

// The listing shows defaults as read from the environment at process start, except for options
// registered as secret.
std::string usage() { return commandLine().set.Usage(); }

}  // namespace brimwell::cmd
