// Connection strings: building one from Conf, and masking its password for the log.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::mongo {

// "mongo: host is required".
extern const errors::Error ErrHostRequired;

// The connection string for `c`:
//   scheme "://" [user ":" password "@"] host [ "/?" options ]
// The scheme is c.Schema, "mongodb" when empty. User and password are
// percent-encoded as URL user information (the ":" is written also for an
// empty password). The host is c.Host with ":" Port appended when Port > 0 and
// the host carries no port of its own; bytes a URL host may not hold are
// percent-encoded, so a host text can never add user information, a path or
// options. Options, in this order and only when set: authSource, replicaSet,
// tls=true, tlsCAFile, values percent-encoded (a blank as %20, which the
// driver decodes; it would keep a "+"). The database is never part of the
// string. ErrHostRequired when c.Host is empty.
//
// A non-empty c.URI is returned as it stands, whatever the other fields hold.
errors::Result<std::string> buildConnectionURI(const Conf& c);

// True when `host` splits at its last colon into a non-empty name and a port:
// "name:port" or "[v6]:port". The port text is not examined ("db:" has one).
// A host without a colon, a bare IPv6 address and ":port" have none.
bool hostHasPort(std::string_view host);

// `uri` with its password replaced by a mask, for logging.
//
// When `uri` parses as a URL and its user information holds a ":", the
// result is the same URL with the password replaced by "*****", user name
// and mask percent-encoded (so the mask reads %2A%2A%2A%2A%2A). A URL without
// a password part is returned unchanged. When `uri` does not parse (a bad
// port, a bad escape, a "/" or "?" in the password, ...), the text between
// "://" and the last "@" after it counts as user information and everything
// in it after its first ":" becomes "*****".
std::string redactConnectionURI(std::string_view uri);

}  // namespace brimwell::mongo
