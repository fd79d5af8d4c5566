/*
 * Writes the admin's credentials as export lines for a shell to evaluate, each value passed
 * through shellQuote first.
 */
#include "cmd/brimwell/shell_output.hpp"

#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

// Plain ranges do not depend on the locale, and bytes above ASCII fall outside them, so such text
// gets quoted.
bool isShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellQuote(std::string_view value) {
  bool safe = true;
  for (char c : value) safe = safe && isShellSafe(c);
  if (safe) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, escaped and reopened:
      // it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string exportLines(std::string_view email, std::string_view password, std::string_view uid,
                        std::string_view tenantID) {
  std::string out = format::Sprintf("export ADMIN_EMAIL=%s\n", shellQuote(email));
  out += format::Sprintf("export ADMIN_PASSWORD=%s\n", shellQuote(password));
  out += format::Sprintf("export ADMIN_UID=%s\n", shellQuote(uid));
  if (!tenantID.empty()) out += format::Sprintf("export ADMIN_TENANT_ID=%s\n", shellQuote(tenantID));
  return out;
}

}  // namespace brimwell::cmd
