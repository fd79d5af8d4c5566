#include "tools/peers/options.hpp"

#include <charconv>
#include <functional>
#include <map>

#include "internal/library/format/format.hpp"

namespace brimwell::peers {
namespace {

errors::Result<int> ParsePort(const std::string& name, const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return format::Errorf("--%s: not a port number: %q", name, text);
  }
  return port;
}

using Setter = std::function<errors::Error(Options&, const std::string&)>;

Setter Text(std::string Options::*field) {
  return [field](Options& o, const std::string& v) {
    o.*field = v;
    return errors::Error{};
  };
}

Setter Port(const std::string& name, int Options::*field) {
  return [name, field](Options& o, const std::string& v) {
    auto port = ParsePort(name, v);
    if (!port.ok()) return port.error();
    o.*field = *port;
    return errors::Error{};
  };
}

const std::map<std::string, Setter>& Setters() {
  static const auto* setters = new std::map<std::string, Setter>{
      {"host", Text(&Options::host)},
      {"api-port", Port("api-port", &Options::api_port)},
      {"mail-port", Port("mail-port", &Options::mail_port)},
      {"tenant-slug", Text(&Options::tenant_slug)},
      {"tenant-name", Text(&Options::tenant_name)},
      {"invite-code", Text(&Options::invite_code)},
      {"uid-prefix", Text(&Options::uid_prefix)},
      {"uid-template", Text(&Options::uid_template)},
      {"mongo-uri", Text(&Options::mongo_uri)},
      {"mongo-db", Text(&Options::mongo_db)},
      {"faults", Text(&Options::faults)},
  };
  return *setters;
}

}  // namespace

errors::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      opts.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return format::Errorf("unexpected argument %q", arg);
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = Setters().find(name);
    if (it == Setters().end()) return format::Errorf("unknown option %q", arg);
    if (!has_value) {
      if (i + 1 == args.size()) return format::Errorf("--%s needs a value", name);
      value = args[++i];
    }
    if (auto err = it->second(opts, value)) return err;
  }
  if (opts.mongo_uri.empty() != opts.mongo_db.empty()) {
    return errors::New("--mongo-uri and --mongo-db go together");
  }
  return opts;
}

std::string Usage() {
  return "usage: brimwell-peers [options]\n"
         "  --host ADDR           address both servers listen on (127.0.0.1)\n"
         "  --api-port N          registration API port, 0 for a free one (0)\n"
         "  --mail-port N         mailbox API port, 0 for a free one (0)\n"
         "  --tenant-slug SLUG    the one tenant registrations may name (k6-tenant)\n"
         "  --tenant-name NAME    display name of the tenant document (k6 tenant)\n"
         "  --invite-code CODE    the invite code registrations must carry\n"
         "  --uid-prefix P        prefix of issued uids and of the tenant document (k6)\n"
         "  --uid-template T      issued uid; {prefix} and {n} are replaced ({prefix}{n})\n"
         "  --mongo-uri URI       with --mongo-db: upsert the tenant document at start\n"
         "  --mongo-db DB\n"
         "  --faults JSON         initial fault switches, as for POST /_faults\n";
}

}  // namespace brimwell::peers
