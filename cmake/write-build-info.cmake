# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P write-build-info.cmake
#
# Writes OUTPUT, the C++ definition of cmd::buildInfo(), when its text would
# change: the version, the commit of SOURCE_DIR as 12 hexadecimal digits
# ("unknown" when SOURCE_DIR is not the top of a git checkout, e.g. an
# unpacked source archive, or git is missing), and the build date in UTC
# (YYYY-MM-DD; SOURCE_DATE_EPOCH, when set, fixes it for reproducible builds).

set(commit unknown)
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A source tree unpacked inside some other checkout must not take that
  # checkout's commit: only a checkout whose top is SOURCE_DIR counts.
  if(top_status EQUAL 0)
    file(REAL_PATH ${top} top)
    file(REAL_PATH ${SOURCE_DIR} source)
  endif()
  if(top_status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE head_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
    endif()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)

set(text "// Generated at build time by cmake/write-build-info.cmake.
#include \"internal/command/options/version.hpp\"

namespace brimwell::cmd {

BuildInfo buildInfo() { return {\"${VERSION}\", \"${commit}\", \"${date}\"}; }

}  // namespace brimwell::cmd
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
