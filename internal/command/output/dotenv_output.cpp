/*
 * Tests each value before writing its line, since an unquoted line has no way to escape anything.
 * dotenvLines takes the fields of resultFields in order and returns at the first refusal, so a
 * caller gets either all the lines or an error, but no partial text.
 */
#include "internal/command/output/dotenv_output.hpp"

#include "internal/command/output/result_fields.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/utf8.hpp"

namespace brimwell::cmd {
namespace {

// C0 controls and DEL as bytes; the C1 controls U+0080 to U+009F are the
// two-byte UTF-8 sequences C2 80 to C2 9F.
bool holdsControlCharacter(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // Only the upper bound is tested: checkDotenvValue has already required UTF-8, where the byte
    // after C2 is at least 80. So C2 85 is refused and C2 A9 passes.
    if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9f) return true;
  }
  return false;
}

}  // namespace

errors::Error checkDotenvValue(std::string_view value) {
  if (!text::IsUTF8(value)) return errors::New("is not UTF-8");
  if (holdsControlCharacter(value)) return errors::New("holds a control character (a line break, a tab or the like)");
  // A value of a single blank stops here and is reported as beginning with one.
  if (!value.empty() && value.front() == ' ') return errors::New("begins with a blank, which readers trim");
  if (!value.empty() && value.back() == ' ') return errors::New("ends with a blank, which readers trim");
  return {};
}

errors::Result<std::string> dotenvLines(std::string_view email, std::string_view password, std::string_view uid,
                                        std::string_view tenantID) {
  std::string out;
  for (const ResultField& field : resultFields(email, password, uid, tenantID)) {
    if (errors::Error err = checkDotenvValue(field.value)) {
      return format::Errorf("the %s value cannot be a dotenv value: it %v", field.key, err);
    }
    out.append(field.key).append("=").append(field.value).append("\n");
  }
  return out;
}

}  // namespace brimwell::cmd
