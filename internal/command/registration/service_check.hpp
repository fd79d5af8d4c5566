// The check of the service that -check makes: a request that proves the
// registration API answers at the base URL, without making an account.
#pragma once

#include "internal/command/registration/registration.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// The challenge id that the check confirms: one that no registration was
// given, so that the service can only refuse it.
inline constexpr const char* kCheckChallengeID = "brimwell-check-no-registration";
inline constexpr const char* kCheckCode = "000000";

// Sends the confirm of kCheckChallengeID with kCheckCode and the settings'
// tenant, the way confirm sends it (the login, the rate-limit waits). A
// confirm creates no account; the service's answer that it knows no such
// challenge ("otp challenge not found", isUnknownChallenge) proves that the
// API answers at the base URL through its TLS and proxy, takes the login,
// and went past its check of the tenant when it makes that check first. Any
// other answer is the error: "the service answered a confirm of no
// registration with %v, not \"otp challenge not found\"" wrapping doJSON's
// refusal, or "the service accepted a confirm of no registration" for a
// success; a request that got no answer fails with the client's error.
errors::Error checkService(const context::Context& ctx, const RegistrationSettings& settings);

}  // namespace brimwell::cmd
