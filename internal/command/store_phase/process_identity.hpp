// Who a process is, in terms that tell a live process from a gone one even
// across containers and pid reuse: host name and pid, and with them the
// kernel's boot id, the pid namespace and the process's start time.
#pragma once

#include <cstdint>
#include <string>

namespace brimwell::cmd {

struct ProcessIdentity {
  std::string Host;
  int64_t PID = 0;
  std::string BootID;        // /proc/sys/kernel/random/boot_id; empty when unreadable
  std::string PIDNamespace;  // the link text of /proc/self/ns/pid ("pid:[4026531836]"); empty when unreadable
  int64_t Started = 0;       // start time in clock ticks after boot (/proc/PID/stat); 0 when unreadable
};

// This process.
ProcessIdentity ThisProcessIdentity();

// True only when it is certain that `other` no longer runs: it ran under
// this very kernel (same boot id) and in this process's pid namespace, this
// process's /proc shows that namespace, and either no process has its pid or
// the one that has it started at another time. Anything unknown or unlike
// this process (another host, container or boot, an empty field) is false.
bool CertainlyGone(const ProcessIdentity& other, const ProcessIdentity& self);

}  // namespace brimwell::cmd
