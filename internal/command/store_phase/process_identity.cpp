#include "internal/command/store_phase/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "internal/library/file/file_text.hpp"

namespace brimwell::cmd {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The first line of a small file (a /proc entry); "" when unreadable.
std::string firstLine(const std::string& path) {
  auto text = file::readFileUpTo(path, 4096);
  return text.ok() ? text->substr(0, text->find('\n')) : std::string();
}

std::string linkText(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Field 22 of /proc/<pid>/stat (after the parenthesised name, which may hold
// blanks and parentheses itself); 0 when unreadable.
int64_t startTime(const std::string& pid) {
  const std::string stat = firstLine("/proc/" + pid + "/stat");
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::string_view rest = std::string_view(stat).substr(nameEnd + 1);
  for (int i = 3; i <= 22; ++i) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return 0;
    rest.remove_prefix(begin);
    const std::string_view field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
    if (i < 22) continue;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size() ? value : 0;
  }
  return 0;
}

// True when /proc shows this process's own pid namespace, so that
// /proc/<pid> there is the process that kill(pid) reaches.
bool procIsOurs() { return linkText("/proc/self") == std::to_string(getpid()); }

}  // namespace

ProcessIdentity ThisProcessIdentity() {
  ProcessIdentity self;
  self.Host = hostName();
  self.PID = getpid();
  self.BootID = firstLine("/proc/sys/kernel/random/boot_id");
  self.PIDNamespace = linkText("/proc/self/ns/pid");
  self.Started = startTime("self");
  return self;
}

bool CertainlyGone(const ProcessIdentity& other, const ProcessIdentity& self) {
  if (other.BootID.empty() || other.BootID != self.BootID) return false;
  if (other.PIDNamespace.empty() || other.PIDNamespace != self.PIDNamespace) return false;
  if (other.Started == 0 || other.PID <= 0 || other.PID > INT_MAX || !procIsOurs()) return false;
  if (kill(static_cast<pid_t>(other.PID), 0) != 0 && errno == ESRCH) return true;
  const int64_t started = startTime(std::to_string(other.PID));
  // Unreadable: it may just have ended, or /proc hides it; not certain.
  return started != 0 && started != other.Started;
}

}  // namespace brimwell::cmd
