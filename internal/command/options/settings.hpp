// The command's settings: options whose defaults may come from the
// environment.
//
// The options are defined when the process starts, in the order below, and
// the environment is read at that moment, once per option; later changes to
// the environment have no effect. After the command line is parsed the
// holders are read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/console/signals.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/flags/flags.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

// Storage for the options.
struct Settings {
  std::string Base;
  std::string Mailhog;
  std::string MailboxAPI;
  std::string MailboxUser;
  std::string MailboxPassword;
  bool MailboxDelete = false;
  std::string Tenant;
  std::string Invite;
  std::string Email;
  std::string Password;
  std::string MongoHost;
  int64_t MongoPort = 0;
  std::string MongoDB;
  std::string MongoURI;
  std::string MongoUser;
  std::string MongoPassword;
  std::string MongoAuthSource;
  std::string MongoReplicaSet;
  bool MongoTLS = false;
  std::string MongoTLSCAFile;
  std::string TenantID;
  int64_t PollSecs = 0;
  bool DryRun = false;
  std::string Output;
  std::string OutputFile;
  std::string K8sSecretName;
  std::string Report;
  int64_t Count = 1;
  int64_t Parallel = 0;
  std::string TimeoutText;  // -timeout as given; checkRunSettings reads it into RunTimeout
  std::chrono::nanoseconds RunTimeout{0};
  // RunTimeout as messages name it, by what set it: "-timeout 5m",
  // "BRIMWELL_TIMEOUT=5m" or "60s, the default of -timeout" (parseArgs).
  std::string RunTimeoutName;
  std::string Accounts;
  bool Revoke = false;
  bool Check = false;
  bool Version = false;
};

// The limits of -count, -parallel and -timeout.
inline constexpr int64_t kMaxCount = 10000;
// -count with a pool in the store (-accounts store:NAME), whose reads stream.
inline constexpr int64_t kMaxPoolCount = 100000;
inline constexpr int64_t kMaxParallel = 64;
inline constexpr std::chrono::hours kMaxTimeout = kMaxRunDeadline;

// Returned by parseArgs when -version was given.
extern const errors::Error ErrVersion;

// The value of environment variable `k` when it is set and not empty, else `def`.
std::string envOr(const std::string& k, const std::string& def);

// A secret's default: the value of environment variable `k`, else the
// contents of the file named by `k` + "_FILE" (readSecretFile: one trailing
// newline removed), else `def`; a variable set to the empty text counts as
// unset. Setting both, or naming a file that cannot be read or is empty, is
// an error naming the variables and the path, never the secret.
errors::Result<std::string> envOrFile(const std::string& k, const std::string& def);

// The decimal integer at the start of environment variable `k`: leading
// blanks skipped, an optional sign, digits up to the first non-digit (the
// rest is ignored). `def` when the variable is unset or empty, holds no
// digit there, or the number does not fit in 64 bits; nothing is reported.
int64_t envOrInt(const std::string& k, int64_t def);

// The boolean in environment variable `k`: "1", "true", "yes" and "0",
// "false", "no" in any case; `def` when the variable is unset or empty. Any
// other value is an error that names the variable and the words it takes.
errors::Result<bool> envOrBool(const std::string& k, bool def);

// An environment default that may be unusable. It is resolved after the
// command line is parsed, and only for an option that the command line did
// not give: the command line wins, and a variable that it overrides is
// neither checked nor, for a secret's file, read.
struct EnvDefault {
  std::string option;  // the option's name
  // Sets the option's holder from the environment where that is left to do,
  // or says why the variable cannot be used, naming it ("K6_MONGO_PORT=0x1f: ...").
  std::function<errors::Error()> resolve;
};
using EnvDefaults = std::vector<EnvDefault>;

// Defines the options on `set`, bound to the fields of `s`. The defaults of
// the text options, and the usable ones of the others, come from the
// environment as it is now, so that the usage listing shows them. What the
// environment gives that may be unusable (integers, booleans, the timeout,
// the address, the mailbox API, the store host) and the secrets (the invite
// code and the three passwords, also from NAME_FILE, see envOrFile) come
// back to be resolved by applyEnvDefaults after parsing.
[[nodiscard]] EnvDefaults defineOptions(flags::FlagSet& set, Settings& s);

// The variables NAME_FILE of the secrets (see envOrFile) that are set, each
// with the file it names: files the run reads, which no file it writes may be.
std::vector<std::pair<std::string, std::string>> secretFilesNamed();

// Resolves `env` for the options that the last parse of `set` did not give,
// in definition order, and returns the first error.
errors::Error applyEnvDefaults(const flags::FlagSet& set, const EnvDefaults& env);

// The run's time limit `text` (-timeout's value after the last parse of
// `set`) as messages name it: by the option or the variable that gave it,
// or as the default ("-timeout 5m", "BRIMWELL_TIMEOUT=5m", "60s, the
// default of -timeout").
std::string runTimeoutName(const flags::FlagSet& set, const std::string& text);

// Why `address` is no -email value: it needs exactly one "@", with a local
// part before it and a domain after it (the "{n}" of a pattern may stand in
// either). The empty error for an address.
errors::Error checkAddress(std::string_view address);

// The option errors that the parser cannot see: a -mongo-port outside 1 to
// 65535, and a -mongo-host holding user information (an "@"), which belongs
// in -mongo-user and -mongo-password. Messages never quote the host, since it
// may hold a password.
errors::Error checkStoreSettings(const Settings& s);

// The option errors of a run's size and length: -count outside 1 to
// kMaxCount, -parallel outside 1 to kMaxParallel, a -timeout that is no
// duration, not above zero or above kMaxTimeout, -output shell or dotenv
// with a -count above 1 (their lines carry one account), and -revoke without
// -accounts or with -dry-run, and -check with -revoke. Fills s.RunTimeout.
errors::Error checkRunSettings(Settings& s);

// The process-wide holders, filled by parseArgs.
extern const std::string& flagBase;
extern const std::string& flagMailhog;
extern const std::string& flagMailboxAPI;
extern const std::string& flagMailboxUser;
extern const std::string& flagMailboxPassword;
extern const bool& flagMailboxDelete;
extern const std::string& flagTenant;
extern const std::string& flagInvite;
extern const std::string& flagEmail;
extern const std::string& flagPassword;
extern const std::string& flagMongoHost;
extern const int64_t& flagMongoPort;
extern const std::string& flagMongoDB;
extern const std::string& flagMongoURI;
extern const std::string& flagMongoUser;
extern const std::string& flagMongoPassword;
extern const std::string& flagMongoAuthSource;
extern const std::string& flagMongoReplicaSet;
extern const bool& flagMongoTLS;
extern const std::string& flagMongoTLSCAFile;
extern const std::string& flagTenantID;
extern const int64_t& flagPollSecs;
extern const bool& flagDryRun;
extern const std::string& flagOutput;
extern const std::string& flagOutputFile;
extern const std::string& flagK8sSecretName;
extern const std::string& flagReport;
extern const int64_t& flagCount;
extern const int64_t& flagParallel;
extern const std::chrono::nanoseconds& flagRunTimeout;  // -timeout, read
extern const std::string& flagRunTimeoutName;           // what set it, for messages
extern const std::string& flagAccounts;
extern const bool& flagRevoke;
extern const bool& flagCheck;

// Parses `args` (the process's arguments after its name) into the holders
// and returns the parser's error (flags::ErrHelp included); it neither
// prints nor exits. Once the options parse, a given
// -version returns ErrVersion before any other check. Besides the parser's
// own checks: the command takes no positional arguments, so a word left where
// parsing stopped is an error naming it; the environment defaults of the
// options not given are resolved (applyEnvDefaults); -email must pass
// checkAddress; checkStoreSettings' and checkRunSettings' errors are reported; -mailbox-api
// must be "auto", "mailhog" or "mailpit"; -output must be "shell", "json",
// "csv", "dotenv" or "k8s-secret"; with "json" and "k8s-secret" the values
// given for -email, -password, -tenant and -tenant-id must be UTF-8 (a JSON
// string could not carry them exactly), and with "dotenv" those of -email,
// -password and -tenant-id must pass checkDotenvValue; -k8s-secret-name must
// pass checkSecretName, whatever the -output.
errors::Error parseArgs(const std::vector<std::string>& args);

// The usage listing of the process-wide options.
std::string usage();

}  // namespace brimwell::cmd
