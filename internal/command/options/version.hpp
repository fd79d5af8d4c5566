// Which build of the command runs: what -version prints.
#pragma once

#include <string>
#include <string_view>

namespace brimwell::cmd {

struct BuildInfo {
  std::string_view version;  // the project version, e.g. "0.1.0"
  std::string_view commit;   // 12 hexadecimal digits, or "unknown" outside a git checkout
  std::string_view date;     // the build date in UTC, YYYY-MM-DD
};

// Generated at build time (cmake/write-build-info.cmake), so that it names
// the commit the binary was built from.
BuildInfo buildInfo();

// "brimwell VERSION (commit SHORT, built DATE)\n".
std::string versionLine();

}  // namespace brimwell::cmd
