#include "cmd/brimwell/root_settings.hpp"

#include <unistd.h>

#include <cstdlib>

#include "internal/command/console/log.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/options/settings.hpp"
#include "internal/command/options/version.hpp"
#include "internal/command/report/report_file.hpp"
#include "internal/library/curl/userinfo.hpp"
#include "internal/library/flags/flags.hpp"
#include "internal/library/logger/logger.hpp"
#include "internal/library/mongo/uri_parts.hpp"

namespace brimwell::cmd {

namespace {

// Whether `args` name the -report option (as "-report", "--report" or with
// "=" and its value).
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
  ReportSettings settings;
  settings.path = flagReport;
  settings.version = versionLine();
  if (!settings.version.empty() && settings.version.back() == '\n') settings.version.pop_back();
  settings.dryRun = flagDryRun;
  settings.mask = runSecrets();
  report.Start(std::move(settings), startedAt);
  if (errors::Error failed = report.Finish(2, err.Message(), {})) {
    return progressFormat(format::Sprintf("no report written: %v", failed));
  }
  return {};
}

}  // namespace

void parseCommandLine(int argc, char** argv, RunReport& report, std::chrono::system_clock::time_point startedAt) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  errors::Error err = parseArgs(args);
  if (!err) return;
  if (err == flags::ErrHelp) {
    logger::WriteLocked(STDERR_FILENO, usage());
    std::_Exit(0);
  }
  if (err == ErrVersion) {
    logger::WriteLocked(STDOUT_FILENO, versionLine());
    std::_Exit(0);
  }
  const std::string reported = reportOptionError(err, args, report, startedAt);
  logger::WriteLocked(STDERR_FILENO, err.Message() + "\n" + reported + usage());
  std::_Exit(2);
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

text::Masker runSecrets() {
  std::vector<std::string> secrets = {flagPassword, flagInvite, flagMongoPassword, flagMailboxPassword};
  for (std::string& secret : mongo::connectionSecrets(flagMongoURI)) secrets.push_back(std::move(secret));
  for (const std::string* url : {&flagMailhog, &flagBase}) {
    secrets.push_back(curl::SplitUserInfo(*url).password);
    secrets.push_back(curl::WrittenPassword(*url));
  }
  constexpr std::string_view kBasic = "Basic ";
  for (const std::string& authorization : {mailboxAccess(flagMailhog, flagMailboxUser, flagMailboxPassword).authorization,
                                           serviceAccess(flagBase).authorization}) {
    if (authorization.rfind(kBasic, 0) == 0) secrets.push_back(authorization.substr(kBasic.size()));
  }
  return text::Masker(secrets);
}

namespace {

RegistrationSettings registrationSettings(const text::Masker& masker) {
  ServiceAccess access = serviceAccess(flagBase);
  RegistrationSettings settings;
  settings.baseURL = std::move(access.base);
  settings.tenant = flagTenant;
  settings.invite = flagInvite;
  settings.password = flagPassword;
  settings.authorization = std::move(access.authorization);
  settings.masker = masker;
  return settings;
}

MailboxSettings mailboxSettings(const text::Masker& masker) {
  MailboxSettings settings;
  settings.url = flagMailhog;
  settings.user = flagMailboxUser;
  settings.password = flagMailboxPassword;
  settings.api = flagMailboxAPI;
  settings.pollTimeout = secondsToDuration(flagPollSecs);
  settings.runTimeoutName = flagRunTimeoutName;
  settings.deleteAfterConfirm = flagMailboxDelete;
  settings.masker = masker;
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

LedgerSettings ledgerSettings(const RegistrationSettings& service) {
  LedgerSettings s;
  s.path = flagAccounts;
  // Without user information: the file keeps no password.
  s.base = service.baseURL;
  s.tenant = flagTenant;
  s.database = flagMongoDB;
  s.email = flagEmail;
  s.password = flagPassword;
  s.tenantID = flagTenantID;
  s.readOnly = flagRevoke;
  return s;
}

ReportSettings reportSettings(const text::Masker& masker) {
  ReportSettings s;
  s.path = flagReport;
  if (s.path.empty()) return s;
  s.version = versionLine();
  if (!s.version.empty() && s.version.back() == '\n') s.version.pop_back();
  s.dryRun = flagDryRun;
  s.mask = masker;
  return s;
}

}  // namespace

RunSettings runSettings(const text::Masker& masker) {
  RunSettings s;
  s.service = registrationSettings(masker);
  s.mail = mailboxSettings(masker);
  s.output = {flagOutput, flagOutputFile, flagK8sSecretName};
  s.ledger = ledgerSettings(s.service);
  s.store = storeConf();
  s.runner = runnerOptions(s.mail);
  s.report = reportSettings(masker);
  s.email = flagEmail;
  s.count = flagCount;
  s.dryRun = flagDryRun;
  s.revoke = flagRevoke;
  s.tenantID = flagTenantID;
  s.timeout = flagRunTimeout;
  s.masker = masker;
  return s;
}

}  // namespace brimwell::cmd
