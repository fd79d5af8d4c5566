/*
 * Defines the command's options, with defaults from the environment, and checks them once the
 * command line has been parsed. One process-wide CommandLine holds the values and the option set
 * that writes into them, and the flag references at namespace scope are read-only views of its
 * fields. Binding those references builds the object during static initialisation, so a reader
 * sees the environment's defaults until parseArgs has run and the parsed values afterwards. An
 * unusable environment value is kept at that early point and reported only by parseArgs.
 */
#include "cmd/brimwell/settings.hpp"

#include <cctype>
#include <limits>
#include <utility>

#include "cmd/brimwell/json_output.hpp"

namespace brimwell::cmd {
namespace {

// A constant expression, so it is ready when commandLine() runs during dynamic initialisation.
constexpr char kProgram[] = "brimwell";
// Becomes part of a format string in progressFormat, so it must hold no percent sign.
constexpr char kProgressPrefix[] = "[brimwell] ";

// The set keeps writing into values when it parses, so the object must stay where it was built;
// values is declared first and so outlives the set.
struct CommandLine {
  Settings values;
  flags::FlagSet set{kProgram};
  errors::Error environment;  // an environment value that cannot be used
  // Runs during static initialisation, where no caller could handle a failure, so the error is
  // stored for parseArgs to return.
  CommandLine() { environment = defineOptions(set, values); }
};

// Built on first use, which is the dynamic initialisation of the holders
// below, so the environment is read while the process starts.
CommandLine& commandLine() {
  // A function-local static is initialised once, on the first call, whichever reference asks
  // first. As it is never destroyed, the references stay valid even in destructors that run at
  // exit.
  static CommandLine* line = new CommandLine;  // lives as long as the process
  return *line;
}

// Shell output takes the texts as they are; JSON output needs these four to be UTF-8. The error
// names the option and not its value, since the password is among them.
errors::Error checkOutputFormat(const Settings& s) {
  if (s.Output == kOutputShell) return {};
  if (s.Output != kOutputJSON) return format::Errorf("invalid value %q for option -output: shell or json", s.Output);
  const std::pair<const char*, const std::string*> texts[] = {
      {"email", &s.Email}, {"password", &s.Password}, {"tenant", &s.Tenant}, {"tenant-id", &s.TenantID}};
  for (const auto& text : texts) {
    if (!isUTF8(*text.second)) return format::Errorf("-output json: the -%s value is not UTF-8", text.first);
  }
  return {};
}

constexpr int64_t kLowestPort = 1;
constexpr int64_t kHighestPort = 65535;

// The lengths are compared first, so one index serves both texts. The casts matter because
// std::tolower is undefined for negative values, which a plain char may hold.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// A variable set to the empty text counts as unset, so BASE_URL= gives the default. An empty value
// can therefore be chosen only on the command line.
std::string envOr(const std::string& k, const std::string& def) {
  const char* v = std::getenv(k.c_str());
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

// Reads optional blanks, one sign and the leading digits, and ignores what follows them: "27018x"
// gives 27018. Unset, without a digit ("x", "+-5") or out of range, the default is returned, with
// no error in any of these cases.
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
  // Accumulate towards the sign so that the most negative value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    const int d = s[digits] - '0';
    // Tests before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a 7 passes because (kMax - 7) / 10 is that same number, while an 8 gives ...579 and returns
    // the default. On the negative side the 8 still fits, as kMin ends in 8.
    if (negative ? n < (kMin + d) / 10 : n > (kMax - d) / 10) return def;
    n = negative ? n * 10 - d : n * 10 + d;
  }
  return digits == 0 ? def : n;
}

// Unlike envOrInt, a text that is not understood is an error and not the default. Case is ignored,
// so "TRUE" is true, but blanks are not trimmed and " true" is refused.
errors::Result<bool> envOrBool(const std::string& k, bool def) {
  const char* v = std::getenv(k.c_str());
  if (v == nullptr || *v == '\0') return def;
  for (std::string_view yes : {"1", "true", "yes"}) {
    if (equalsIgnoringCase(v, yes)) return true;
  }
  for (std::string_view no : {"0", "false", "no"}) {
    if (equalsIgnoringCase(v, no)) return false;
  }
  return format::Errorf("invalid boolean value %q in %s: use 1, true or yes, or 0, false or no", v, k);
}

// Binds each option to its field and reads the environment once, here. The order of the calls is
// the order of the usage listing, and SecretString keeps a default out of it. An unusable
// K6_MONGO_TLS does not stop the definitions; its error is returned at the end, so that the set is
// complete for usage().
errors::Error defineOptions(flags::FlagSet& set, Settings& s) {
  set.String(s.Base, "base", envOr("BASE_URL", "http://127.0.0.1:8888"), "Varden base URL");
  set.String(s.Mailhog, "mailhog", envOr("MAILHOG_URL", "http://127.0.0.1:8025"), "MailHog HTTP API URL");
  set.String(s.Tenant, "tenant", envOr("TENANT_SLUG", "k6-tenant"), "Tenant slug");
  set.SecretString(s.Invite, "invite", envOr("INVITE_CODE", "R4VASTON"), "Invite code");
  set.String(s.Email, "email", envOr("ADMIN_EMAIL", "k6-admin@example.test"), "Admin email");
  set.SecretString(s.Password, "password", envOr("ADMIN_PASSWORD", "T3-Frost-Loom-8#"), "Admin password");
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
  // A connection string can carry a password, hence the secret kind.
  set.SecretString(s.MongoURI, "mongo-uri", envOr("K6_MONGO_URI", ""),
                   "Mongo connection string; when set, the other -mongo-* options but -mongo-db are not used");
  set.String(s.MongoUser, "mongo-user", envOr("K6_MONGO_USER", ""), "Mongo user");
  set.SecretString(s.MongoPassword, "mongo-password", envOr("K6_MONGO_PASSWORD", ""),
                   "Mongo password (better given in K6_MONGO_PASSWORD)");
  set.String(s.MongoAuthSource, "mongo-auth-source", envOr("K6_MONGO_AUTH_SOURCE", ""),
             "Mongo database that holds the user");
  set.String(s.MongoReplicaSet, "mongo-replica-set", envOr("K6_MONGO_REPLICA_SET", ""), "Mongo replica-set name");
  errors::Result<bool> tls = envOrBool("K6_MONGO_TLS", false);
  // The result may be dereferenced only when ok; after an error the default is false.
  set.Bool(s.MongoTLS, "mongo-tls", tls.ok() && *tls, "Connect to Mongo over TLS");
  set.String(s.MongoTLSCAFile, "mongo-tls-ca-file", envOr("K6_MONGO_TLS_CA_FILE", ""),
             "CA certificates (PEM file) for Mongo TLS");
  set.String(s.TenantID, "tenant-id", envOr("ADMIN_TENANT_ID", ""), "Override resolved tenant_id (skip lookup)");
  // This option and the three after it have fixed defaults and no environment variable.
  set.Int64(s.PollSecs, "otp-timeout", 10, "MailHog OTP poll timeout (seconds)");
  set.Bool(s.DryRun, "dry-run", false, "Skip Mongo writes; only test register flow");
  set.String(s.Output, "output", std::string(kOutputShell), "Output format: shell (export lines) or json (one object)");
  set.String(s.OutputFile, "output-file", "",
             "Write the output to this file (mode 0600, replaced whole) instead of standard output");
  return tls.ok() ? errors::Error{} : tls.error();
}

// The limits are inclusive, so 0 and 65536 are refused. parseArgs calls this for dry runs and with
// -mongo-uri set as well. The second message does not repeat the host, as the part before the "@"
// may hold a password.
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

// Code in another source file must not read these references from its own static initialisers,
// which may run before they are bound.
const std::string& flagBase = commandLine().values.Base;
const std::string& flagMailhog = commandLine().values.Mailhog;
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

// The word boundaries demand exactly six digits: "code 123456." captures 123456, while "1234567"
// does not match.
const re2::RE2& otpRegex = *new re2::RE2(R"(\b(\d{6})\b)");  // shared read-only, never freed

// Syntax errors and the help request come first, so help works even with an unusable environment.
// The stored environment error comes before the value checks and is returned even when -mongo-tls
// was given.
errors::Error parseArgs(const std::vector<std::string>& args) {
  CommandLine& line = commandLine();
  if (errors::Error err = line.set.Parse(args)) return err;
  if (!line.set.Args().empty()) {
    return format::Errorf("unexpected argument %q: brimwell takes no arguments, and options end at the first word "
                          "that is not one",
                          line.set.Args().front());
  }
  if (line.environment) return line.environment;
  if (errors::Error err = checkStoreSettings(line.values)) return err;
  return checkOutputFormat(line.values);
}

std::string usage() { return commandLine().set.Usage(); }

// Help ends with status 0 and any other error with 2, both writing to standard error. std::_Exit
// runs no static destructors or atexit handlers. The first entry of argv is the program's name and
// is skipped.
void parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  errors::Error err = parseArgs(args);
  if (!err) return;
  if (err == flags::ErrHelp) {
    logger::WriteLocked(STDERR_FILENO, usage());
    std::_Exit(0);
  }
  logger::WriteLocked(STDERR_FILENO, err.Message() + "\n" + usage());
  std::_Exit(2);
}

// Returns a format and not finished text: "roles=%d" becomes "[brimwell] roles=%d" with a newline,
// its verbs left for the caller to fill.
std::string progressFormat(std::string_view format) {
  std::string full(kProgressPrefix);
  full.append(format).push_back('\n');
  return full;
}

}  // namespace brimwell::cmd
