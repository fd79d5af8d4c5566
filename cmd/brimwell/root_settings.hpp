// What the run is given: the command line parsed into the option holders,
// and the run's settings built from them, once. No other file reads a holder.
#pragma once

#include <optional>

#include "internal/command/run/run_settings.hpp"

namespace brimwell::cmd {

// Parses the process's arguments into the option holders. "-h"/"-help"
// print the usage listing to standard error and "-version" prints
// versionLine() to standard output, both for an end with status 0; any other
// problem prints the parser's message and the listing on standard error (and,
// under GitHub Actions, the message as an annotation on standard output), for
// an end with status 2. Returns the status the process ends with, or nothing
// when the run goes on.
std::optional<int> parseCommandLine(int argc, char** argv);

// The run's settings, from the parsed option holders. Its masker holds the
// run's secrets, which no message may show, whoever quotes them: the
// admins' password, the invite code, the store's password and the secrets
// of its connection string, the mailbox's password, and the basic-auth
// values that the mailbox and the service get (with the passwords of their
// URLs' user information).
RunSettings runSettings();

}  // namespace brimwell::cmd
