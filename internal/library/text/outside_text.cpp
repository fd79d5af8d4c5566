#include "internal/library/text/outside_text.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::text {

std::string masked(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + secret.size())) {
    out.replace(at, secret.size(), std::string(secret.size(), '*'));
  }
  return out;
}

std::string shown(std::string_view text, std::string_view secret) { return format::Printable(masked(text, secret)); }

errors::Error shownError(const errors::Error& err, std::string_view secret) {
  std::string message = shown(err.Message(), secret);
  if (message == err.Message()) return err;
  return errors::Wrap(std::move(message), err);
}

}  // namespace brimwell::text
