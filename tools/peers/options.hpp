// Command line of brimwell-peers.
//
//   brimwell-peers [--host 127.0.0.1] [--api-port N] [--mail-port M]
//                  [--tenant-slug k6-tenant] [--tenant-name NAME] [--invite-code R4VASTON]
//                  [--uid-prefix k6] [--uid-template '{prefix}{n}']
//                  [--mongo-uri URI --mongo-db DB] [--faults JSON]
//                  [--smtp HOST:PORT] [--auth-file FILE]
//
// The options follow the syntax of brimwell's own (internal/library/flags/flags.hpp):
// one or two dashes, the value as the next argument or after "=". A port of 0
// asks the system for a free one.
#pragma once

#include <string>
#include <vector>

#include "internal/library/errors/result.hpp"

namespace brimwell::peers {

struct Options {
  std::string host = "127.0.0.1";
  int api_port = 0;
  int mail_port = 0;
  std::string tenant_slug = "k6-tenant";
  std::string tenant_name = "k6 tenant";
  std::string invite_code = "R4VASTON";
  std::string uid_prefix = "k6";
  // The uid handed out by a registration: "{prefix}" becomes uid_prefix and
  // "{n}" the registration's sequence number (10000000, 10000001, ...).
  std::string uid_template = "{prefix}{n}";
  std::string mongo_uri;  // both or neither of these two
  std::string mongo_db;
  std::string faults;     // JSON, as accepted by POST /_faults
  // Mail goes by SMTP to this server instead of the built-in mailbox.
  std::string smtp_host;
  int smtp_port = 0;
  // The built-in mailbox wants HTTP basic auth for the users of this file
  // ("user:BCRYPT" lines), as the mail catchers' auth files have them.
  std::string auth_file;
  bool help = false;
};

// Parses the arguments after the program name.
errors::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The usage listing, one option a line.
std::string Usage();

}  // namespace brimwell::peers
