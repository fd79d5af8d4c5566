// What the run is given: the command line parsed into the option holders,
// and the run's settings built from them, once. No other file reads a holder.
#pragma once

#include <chrono>
#include <optional>

#include "internal/command/report/run_report.hpp"
#include "internal/command/run/run_settings.hpp"

namespace brimwell::cmd {

// Parses the process's arguments into the option holders. "-h"/"-help"
// print the usage listing to standard error and "-version" prints
// versionLine() to standard output, both for an end with status 0; any other
// problem prints the parser's message and the listing on standard error (and,
// under GitHub Actions, the message as an annotation on standard output), for
// an end with status 2. Returns the status the process ends with, or nothing
// when the run goes on. A -report path parsed before such a problem gets
// `report` written, with status 2 and the parser's message, the run having
// started at `startedAt`; when -report was given but not parsed, or its
// path cannot be used, a progress line after the message says why no report
// was written.
std::optional<int> parseCommandLine(int argc, char** argv, RunReport& report,
                                    std::chrono::system_clock::time_point startedAt);

// One progress line for each of the run's secrets that is too short to be
// masked (text::ShortSecretWarning).
void warnOfShortSecrets();

// The run's settings, from the parsed option holders. Its masker holds the
// run's secrets, which no message may show, whoever quotes them: the
// admins' password, the invite code, the store's password and the secrets
// of its connection string, the mailbox's password, and the basic-auth
// values that the mailbox and the service get (with the passwords of their
// URLs' user information).
RunSettings runSettings();

}  // namespace brimwell::cmd
