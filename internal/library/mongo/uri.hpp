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

// `uri` with its password and the values of its secret options replaced by
// a mask, for logging.
//
// The user information ends where splitConnectionURI (uri_parts.hpp) ends
// it, so a password written with "?", "#", "/" or "@" in it is masked whole.
// Everything in it after its first ":" becomes "*****": when the user
// name's escapes decode, the name is percent-encoded again and so is the
// mask (%2A%2A%2A%2A%2A); when they do not, both stay as written. User
// information without a ":" (a user name only) stays. The value of every
// option that isSecretOption names (tlsCertificateKeyFilePassword,
// authMechanismProperties, …password…, …token…, …secret…) becomes "*****".
// The rest stays as written.
std::string redactConnectionURI(std::string_view uri);

}  // namespace brimwell::mongo
