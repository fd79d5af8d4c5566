// Response bodies of the registration API, as the service (or anything in
// its place) may send them: decoding never crashes, and the "data" member
// kept for the later decode is always JSON again (by the grammar: what it
// holds may be more than the decoder can represent, such as 1e400).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/command/registration/registration_json.hpp"
#include "internal/library/jsonrecord/json_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimwell::cmd;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto env = decodeEnvelope(body);
  if (env.ok()) {
    if (!env->Data.empty() && !brimwell::jsonrecord::project(env->Data, brimwell::jsonrecord::Shape{}).ok()) std::abort();
    auto reg = decodeRegisterResp(env->Data);
    if (env->Data.empty() && reg.ok()) std::abort();  // nothing to decode is an error
    if (!reg.ok()) (void)reg.error().Message();
  } else {
    (void)env.error().Message();
  }
  // The same bytes as register data straight away.
  auto reg = decodeRegisterResp(body);
  if (!reg.ok()) (void)reg.error().Message();
  return 0;
}
