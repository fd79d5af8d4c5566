#include "tools/peers/options.hpp"

#include <cstdint>
#include <cstdlib>

#include "internal/library/flags/flags.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::peers {
namespace {

constexpr const char* kProgram = "brimwell-peers";

// The ports as the parser reads them; checked and copied into Options after.
struct Ports {
  int64_t api = 0;
  int64_t mail = 0;
};

void defineFlags(flags::FlagSet& set, Options& o, Ports& ports, std::string& smtp) {
  set.String(o.host, "host", o.host, "address both servers listen on");
  set.Int64(ports.api, "api-port", o.api_port, "registration API port, 0 for a free one");
  set.Int64(ports.mail, "mail-port", o.mail_port, "mailbox API port, 0 for a free one");
  set.String(o.tenant_slug, "tenant-slug", o.tenant_slug, "the one tenant registrations may name");
  set.String(o.tenant_name, "tenant-name", o.tenant_name, "display name of the tenant document");
  set.String(o.invite_code, "invite-code", o.invite_code, "the invite code registrations must carry");
  set.String(o.uid_prefix, "uid-prefix", o.uid_prefix, "prefix of issued uids and of the tenant document");
  set.String(o.uid_template, "uid-template", o.uid_template, "issued uid; {prefix} and {n} are replaced");
  set.String(o.mongo_uri, "mongo-uri", o.mongo_uri, "with -mongo-db: upsert the tenant document at start");
  set.String(o.mongo_db, "mongo-db", o.mongo_db, "the database of -mongo-uri");
  set.String(o.faults, "faults", o.faults, "initial fault switches, as for POST /_faults");
  set.String(smtp, "smtp", "", "HOST:PORT: send the mail there by SMTP instead of to the built-in mailbox");
  set.String(o.auth_file, "auth-file", o.auth_file, "user:BCRYPT lines: the built-in mailbox wants basic auth");
}

errors::Result<int> port(const char* name, int64_t value) {
  if (value < 0 || value > 65535) return format::Errorf("-%s: not a port number: %d", name, value);
  return static_cast<int>(value);
}

}  // namespace

errors::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  Ports ports;
  std::string smtp;
  flags::FlagSet set(kProgram);
  defineFlags(set, opts, ports, smtp);
  errors::Error err = set.Parse(args);
  if (errors::Is(err, flags::ErrHelp)) {
    opts.help = true;
    return opts;
  }
  if (err) return err;
  if (!set.Args().empty()) return format::Errorf("unexpected argument %q", set.Args().front());
  errors::Result<int> api = port("api-port", ports.api);
  if (!api.ok()) return api.error();
  errors::Result<int> mail = port("mail-port", ports.mail);
  if (!mail.ok()) return mail.error();
  opts.api_port = *api;
  opts.mail_port = *mail;
  if (!smtp.empty()) {
    const size_t colon = smtp.rfind(':');
    errors::Result<int> smtp_port = colon == std::string::npos
                                        ? errors::Result<int>(errors::New("-smtp: HOST:PORT"))
                                        : port("smtp", std::atoi(smtp.c_str() + colon + 1));
    if (!smtp_port.ok() || *smtp_port == 0) return errors::New("-smtp: HOST:PORT");
    opts.smtp_host = smtp.substr(0, colon);
    opts.smtp_port = *smtp_port;
  }
  if (opts.mongo_uri.empty() != opts.mongo_db.empty()) {
    return errors::New("-mongo-uri and -mongo-db go together");
  }
  return opts;
}

std::string Usage() {
  Options opts;
  Ports ports;
  std::string smtp;
  flags::FlagSet set(kProgram);
  defineFlags(set, opts, ports, smtp);
  return set.Usage();
}

}  // namespace brimwell::peers
