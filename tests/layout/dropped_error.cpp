// Compiled, not run, by the layout tests (CMakeLists.txt beside it), with
// warnings as errors as in the test build: with DROP_ERROR or DROP_RESULT
// defined it drops an error, and must not compile; with neither it must.
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace {

brimwell::errors::Error mayFail() { return brimwell::errors::New("failed"); }
brimwell::errors::Result<int> mayGiveOne() { return 1; }

}  // namespace

int main() {
#if defined(DROP_ERROR)
  mayFail();
#elif defined(DROP_RESULT)
  mayGiveOne();
#else
  if (mayFail()) return mayGiveOne().ok() ? 0 : 1;
#endif
  return 0;
}
