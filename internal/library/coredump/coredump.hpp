// Keeping a process's memory out of core dumps: a run holds passwords, the
// invite code and login headers in memory, and a core file written on a
// crash or a SIGQUIT would hold every one of them.
#pragma once

namespace brimwell::coredump {

// Turns core dumps off for this process and what it starts: the core file
// size limit (soft and hard) goes to 0, so the kernel writes no core file and
// hands none to a core_pattern helper, and the process is marked not
// dumpable, which also keeps other processes of the same user from
// attaching a debugger or reading its memory through /proc. Lowering the
// limits and clearing the flag cannot fail for the process itself.
void TurnOff();

}  // namespace brimwell::coredump
