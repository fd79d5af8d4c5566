# The build's identity that `brimwell -version` prints: the project version,
# the commit of the source tree and the build date.
#
# The commit and the date are read at every build, not only when CMake
# configures, so that a build folder kept across commits never names an old
# commit. The generated source changes only when one of them does, so an
# unchanged tree rebuilds nothing but this check.
#
# Defines the static library brimwell_build_info, which provides
# cmd::buildInfo() (declared in internal/command/options/version.hpp).

set(_build_info_source ${PROJECT_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(brimwell_build_info_source
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${_build_info_source}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/write-build-info.cmake
  BYPRODUCTS ${_build_info_source}
  COMMENT "Reading the commit for -version"
  VERBATIM)
add_library(brimwell_build_info STATIC ${_build_info_source})
add_dependencies(brimwell_build_info brimwell_build_info_source)
