// What to check when the store cannot be used: a sentence built from the
// connection string and the driver's error, for the messages that end a run.
#pragma once

#include <string>
#include <string_view>

#include "internal/library/errors/errors.hpp"

namespace brimwell::mongo {

// A hint for `err`, which ended an attempt to reach or use the store at
// `uri`, or "" when there is nothing specific to say, the first that fits:
//   - user information written with an "@" or a "/" that is not
//     percent-encoded (the driver reads a piece of it as a host) says so;
//   - a login mechanism that the store does not support says so, and names
//     the mechanism asked for;
//   - a refused login names the user and the auth source, unless the call
//     ran out of time (err wraps context::ErrDeadlineExceeded): a login cut
//     short fails the same way;
//   - a request refused for want of a login says whether a user was given;
//   - a failed TLS set-up or handshake names the CA file, or says that none
//     was given;
//   - a replica set without a reachable member names the set and the hosts;
//   - a call that ran out of time says so, and that the login was not
//     refused.
// The password never appears: the hint quotes only what it names.
std::string connectHint(std::string_view uri, const errors::Error& err);

// `prefix` followed by err's message, wrapping err, and then " - " and
// connectHint(uri, err) when the hint is not empty, with the secrets of
// `uri` masked out of the hint.
errors::Error wrapWithHint(std::string_view prefix, std::string_view uri, const errors::Error& err);

}  // namespace brimwell::mongo
