# Writes OUTPUT, a C++ source that defines `VARIABLE` (a std::string_view in
# NAMESPACE) holding the exact bytes of INPUT. Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

# One string literal per 32 bytes keeps the generated lines short.
set(literals "")
set(offset 0)
while(offset LESS hex_length)
  string(SUBSTRING "${hex}" ${offset} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
  string(APPEND literals "    \"${chunk}\"\n")
  math(EXPR offset "${offset} + 64")
endwhile()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT_NAME} at build time; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
extern const std::string_view ${VARIABLE};
constexpr std::string_view ${VARIABLE}{
${literals}    \"\",
    ${size}};
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
