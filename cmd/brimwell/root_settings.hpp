// What the run is given: the command line parsed into the option holders,
// and the settings of each subsystem built from them.
#pragma once

#include <string>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

// Parses the process's arguments into the option holders. "-h"/"-help"
// print the usage listing to standard error and end the process with status
// 0; "-version" prints versionLine() to standard output and ends it with
// status 0; any other problem prints the parser's message and the listing on
// standard error and ends it with status 2.
void parseCommandLine(int argc, char** argv);

// The run's secrets, which no message may show, whoever quotes them: the
// admins' password, the invite code, the store's password and the secrets
// of its connection string, the mailbox's password, and the basic-auth
// values that the mailbox and the service get (with the passwords of their
// URLs' user information).
text::Masker runSecrets();

// The settings of each subsystem, from the parsed option holders.

RegistrationSettings registrationSettings(const text::Masker& masker);
MailboxSettings mailboxSettings(const text::Masker& masker);
OutputSettings outputSettings();
mongo::Conf storeConf(const context::Context& ctx);
RunnerOptions runnerOptions(const MailboxSettings& mail);
LedgerSettings ledgerSettings();

// The store as a progress line names it: its connection string, password masked.
std::string storeName(const mongo::Conf& conf);

}  // namespace brimwell::cmd
