#include "cmd/brimwell/outside_text.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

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

}  // namespace brimwell::cmd
