#include "internal/command/options/version.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

std::string versionLine() {
  const BuildInfo info = buildInfo();
  return format::Sprintf("brimwell %s (commit %s, built %s)\n", info.version, info.commit, info.date);
}

}  // namespace brimwell::cmd
