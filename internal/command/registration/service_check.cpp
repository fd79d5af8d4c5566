#include "internal/command/registration/service_check.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

errors::Error checkService(const context::Context& ctx, const RegistrationSettings& settings) {
  errors::Error err = confirm(ctx, settings, kCheckChallengeID, kCheckCode);
  if (!err) return errors::New("the service accepted a confirm of no registration");
  if (isUnknownChallenge(err)) return {};
  if (errors::As<ServiceRefusal>(err) == nullptr) return err;
  return format::Errorf("the service answered a confirm of no registration with %w, not \"otp challenge not found\"",
                        err);
}

}  // namespace brimwell::cmd
