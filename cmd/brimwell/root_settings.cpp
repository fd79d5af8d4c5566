#include "cmd/brimwell/root_settings.hpp"

#include <unistd.h>

#include <optional>

#include "internal/command/console/log.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/options/version.hpp"
#include "internal/command/report/report_file.hpp"
#include "internal/command/report/step_summary.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/flags/flags.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/uri_parts.hpp"

namespace brimwell::cmd {
namespace {

// Whether the run is a step of GitHub Actions (GITHUB_ACTIONS=true), and
// the step's summary file (GITHUB_STEP_SUMMARY; empty when not set).
struct GitHubActions {
  bool on = false;
  std::string stepSummary;
};

GitHubActions gitHubActions() {
  GitHubActions github;
  const char* actions = std::getenv("GITHUB_ACTIONS");
  if (actions == nullptr || std::string_view(actions) != "true") return github;
  github.on = true;
  if (const char* summary = std::getenv("GITHUB_STEP_SUMMARY")) github.stepSummary = summary;
  return github;
}

}  // namespace

namespace {

std::string reportOptionError(const errors::Error& err, const std::vector<std::string>& args, RunReport& report,
                              std::chrono::system_clock::time_point startedAt);

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, RunReport& report,
                                    std::chrono::system_clock::time_point startedAt) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  errors::Error err = parseArgs(args);
  if (!err) return std::nullopt;
  if (err == flags::ErrHelp) {
    logger::WriteLocked(STDERR_FILENO, usage());
    return 0;
  }
  if (err == ErrVersion) {
    logger::WriteLocked(STDOUT_FILENO, versionLine());
    return 0;
  }
  const std::string reported = reportOptionError(err, args, report, startedAt);
  // The run's report is not started yet, so the annotation is written here.
  if (gitHubActions().on) logger::WriteLocked(STDOUT_FILENO, workflowErrorLine(err.Message()));
  logger::WriteLocked(STDERR_FILENO, err.Message() + "\n" + reported + usage());
  return 2;
}

void warnOfShortSecrets() {
  const std::pair<const char*, const std::string*> secrets[] = {{"-password", &flagPassword},
                                                                {"-invite", &flagInvite},
                                                                {"-mongo-password", &flagMongoPassword},
                                                                {"-mailbox-password", &flagMailboxPassword}};
  for (const auto& [option, value] : secrets) {
    if (std::string line = text::ShortSecretWarning(option, *value); !line.empty()) logf("%s", line);
  }
}

namespace {

// The secrets that RunSettings::masker masks.
text::Masker runSecrets(const ServiceAccess& service, const MailboxAccess& mailbox) {
  std::vector<std::string> secrets = {flagPassword, flagInvite, flagMongoPassword, flagMailboxPassword};
  for (std::string& secret : mongo::connectionSecrets(flagMongoURI)) secrets.push_back(std::move(secret));
  for (const std::string* url : {&flagMailhog, &flagBase}) {
    secrets.push_back(curl::SplitUserInfo(*url).password);
    secrets.push_back(curl::WrittenPassword(*url));
  }
  constexpr std::string_view kBasic = "Basic ";
  for (const std::string* authorization : {&mailbox.authorization, &service.authorization}) {
    if (authorization->rfind(kBasic, 0) == 0) secrets.push_back(authorization->substr(kBasic.size()));
  }
  return text::Masker(secrets);
}

RegistrationSettings registrationSettings(ServiceAccess access, const text::Masker& masker) {
  RegistrationSettings settings;
  settings.baseURL = std::move(access.base);
  settings.tenant = flagTenant;
  settings.invite = flagInvite;
  settings.password = flagPassword;
  settings.authorization = std::move(access.authorization);
  settings.masker = masker;
  return settings;
}

MailboxSettings mailboxSettings(MailboxAccess access) {
  MailboxSettings settings;
  settings.access = std::move(access);
  settings.api = flagMailboxAPI;
  settings.pollTimeout = secondsToDuration(flagPollSecs);
  settings.runTimeoutName = flagRunTimeoutName;
  settings.deleteAfterConfirm = flagMailboxDelete;
  return settings;
}

mongo::Conf storeConf() {
  mongo::Conf conf;
  conf.Schema = "mongodb";
  conf.Host = flagMongoHost;
  conf.Port = flagMongoPort;
  conf.Database = flagMongoDB;
  conf.User = flagMongoUser;
  conf.Password = flagMongoPassword;
  conf.AuthSource = flagMongoAuthSource;
  conf.ReplicaName = flagMongoReplicaSet;
  conf.TLS = flagMongoTLS;
  conf.TLSCAFile = flagMongoTLSCAFile;
  conf.URI = flagMongoURI;
  return conf;
}

RunnerOptions runnerOptions(const MailboxSettings& mail) {
  RunnerOptions options;
  options.parallel = flagParallel;
  options.otpTimeout = mail.pollTimeout;
  options.pollPause = mail.pollPause;
  options.deadlinePassed = otpNotSeenBeforeDeadline(mail.runTimeoutName);
  return options;
}

// The accounts file is for the run's service, tenant, database, address
// pattern, password and tenant id.
LedgerSettings ledgerSettings(const RunSettings& run) {
  LedgerSettings s;
  s.path = flagAccounts;
  // Without user information: the file keeps no password.
  s.base = run.service.baseURL;
  s.tenant = run.service.tenant;
  s.database = run.store.Database;
  s.email = run.email;
  s.password = run.service.password;
  s.tenantID = run.tenantID;
  s.readOnly = run.revoke;
  return s;
}

// The report: to -report's file, and under GitHub Actions to the step's
// summary and a failed run's annotation; off without any of them.
ReportSettings reportSettings(const RunSettings& run) {
  ReportSettings s;
  const GitHubActions github = gitHubActions();
  s.path = flagReport;
  if (s.path.empty() && !github.on) return s;
  s.stepSummary = github.stepSummary;
  s.annotateFailure = github.on;
  s.version = versionLine();
  if (!s.version.empty() && s.version.back() == '\n') s.version.pop_back();
  s.dryRun = run.dryRun;
  s.check = run.check;
  s.mask = run.masker;
  return s;
}

// Whether `args` name the -report option (as "-report", "--report" or with
// "=" and its value) before a "--".
bool namesReport(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    for (std::string_view name : {"-report", "--report"}) {
      if (arg == name || arg.rfind(std::string(name) + "=", 0) == 0) return true;
    }
  }
  return false;
}

// The report of a run that the options ended, when its path was parsed
// before the error and can be used; otherwise the progress line that says
// why there is none, or nothing when none was asked for.
std::string reportOptionError(const errors::Error& err, const std::vector<std::string>& args, RunReport& report,
                              std::chrono::system_clock::time_point startedAt) {
  if (flagReport.empty()) {
    if (!namesReport(args)) return {};
    return progressFormat("no report written: the options could not be parsed as far as -report");
  }
  if (errors::Error refused = checkReportPath(flagReport, flagOutputFile, flagAccounts)) {
    return progressFormat(format::Sprintf("no report written: %v", refused));
  }
  const text::Masker masker = runSecrets(serviceAccess(flagBase),
                                         mailboxAccess(flagMailhog, flagMailboxUser, flagMailboxPassword));
  ReportSettings settings;
  settings.path = flagReport;
  settings.version = versionLine();
  if (!settings.version.empty() && settings.version.back() == '\n') settings.version.pop_back();
  settings.dryRun = flagDryRun;
  settings.mask = masker;
  report.Start(std::move(settings), startedAt);
  if (errors::Error failed = report.Finish(2, err.Message(), {})) {
    return progressFormat(format::Sprintf("no report written: %v", failed));
  }
  return {};
}

}  // namespace

RunSettings runSettings() {
  // Each access parsed once: the secrets are taken from what the peers get.
  ServiceAccess service = serviceAccess(flagBase);
  MailboxAccess mailbox = mailboxAccess(flagMailhog, flagMailboxUser, flagMailboxPassword);
  RunSettings s;
  s.masker = runSecrets(service, mailbox);
  mailbox.masker = s.masker;
  s.timeout = flagRunTimeout;
  s.email = flagEmail;
  s.count = flagCount;
  s.dryRun = flagDryRun;
  s.revoke = flagRevoke;
  s.check = flagCheck;
  s.tenantID = flagTenantID;
  s.service = registrationSettings(std::move(service), s.masker);
  s.mail = mailboxSettings(std::move(mailbox));
  s.output = {flagOutput, flagOutputFile, flagK8sSecretName};
  s.store = storeConf();
  s.runner = runnerOptions(s.mail);
  s.ledger = ledgerSettings(s);
  s.report = reportSettings(s);
  for (auto& [variable, path] : secretFilesNamed()) s.secretFiles.push_back({variable, path, /*written=*/false});
  return s;
}

}  // namespace brimwell::cmd
