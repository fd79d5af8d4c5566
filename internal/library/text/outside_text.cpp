#include "internal/library/text/outside_text.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::text {

std::string shown(std::string_view text, const Masker& masker) { return format::Printable(masker.Mask(text)); }

errors::Error shownError(const errors::Error& err, const Masker& masker) {
  std::string message = shown(err.Message(), masker);
  if (message == err.Message()) return err;
  return errors::Wrap(std::move(message), err);
}

}  // namespace brimwell::text
