#include "internal/library/coredump/coredump.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace brimwell::coredump {

void TurnOff() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace brimwell::coredump
