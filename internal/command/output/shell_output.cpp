/*
 * Turns a run's result into POSIX shell text: exportLines takes the fields in the order
 * resultFields gives them and passes the values, not the keys, through shellQuote.
 */
#include "internal/command/output/shell_output.hpp"

#include "internal/command/output/result_fields.hpp"

namespace brimwell::cmd {
namespace {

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
      // Single quotes allow no escape inside them, so a ' closes the string, adds an escaped quote
      // outside it and opens a new string: it's becomes 'it'\''s'.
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
  std::string out;
  for (const ResultField& field : resultFields(email, password, uid, tenantID)) {
    out.append("export ").append(field.key).append("=").append(shellQuote(field.value)).append("\n");
  }
  return out;
}

}  // namespace brimwell::cmd
