/*
 * Decodes only the projected part of a JSON text, handing the raw member's text back separately
 * and turning the decoder's exceptions into error results.
 */
#include "internal/library/jsonrecord/json_record.hpp"

namespace brimwell::jsonrecord {

errors::Result<json> ParseProjected(std::string_view text, const Shape& shape, std::string* raw) {
  auto projected = project(text, shape);
  if (!projected.ok()) return projected.error();
  if (raw != nullptr) *raw = std::move(projected->raw);
  try {
    return json::parse(projected->json);
  } catch (const json::exception& e) {
    return errors::New(decoderMessage(e));
  }
}

}  // namespace brimwell::jsonrecord
