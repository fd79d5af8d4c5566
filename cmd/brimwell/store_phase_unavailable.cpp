// Stand-in for the store phase in a tree that does not have it yet: dry runs
// work, and a full run fails at its first store step with a plain message.
#include "cmd/brimwell/store_phase.hpp"

namespace brimwell::cmd {
namespace {

const errors::Error kUnavailable = errors::New("the store phase is not part of this build");

}  // namespace

std::string resolveTenantID(const context::Context&, const mongo::Conf&, const std::string& slug) { return slug; }

errors::Error seedRoles(const context::Context&, const mongo::Conf&, const std::string&) { return kUnavailable; }

errors::Result<std::string> assignAdmin(const context::Context&, const mongo::Conf&, const std::string&,
                                        const std::string&) {
  return kUnavailable;
}

}  // namespace brimwell::cmd
