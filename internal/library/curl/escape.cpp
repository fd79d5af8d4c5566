#include "internal/library/curl/escape.hpp"

#include <climits>
#include <new>

#include "internal/library/curl/handle.hpp"

namespace brimwell::curl {
namespace {

// libcurl takes the length as an int and refuses only when it cannot get
// memory; both end the call as a failed allocation of the result would.
int lengthOf(std::string_view text) {
  if (text.size() > INT_MAX) throw std::bad_alloc();
  return static_cast<int>(text.size());
}

Text checked(char* text) {
  if (text == nullptr) throw std::bad_alloc();
  return Text(text);
}

}  // namespace

// Both libcurl calls read a length of 0 as "up to the first NUL", so an
// empty text never reaches them.

std::string Escape(std::string_view text) {
  if (text.empty()) return {};
  return checked(curl_easy_escape(nullptr, text.data(), lengthOf(text))).get();
}

std::string Unescape(std::string_view text) {
  if (text.empty()) return {};
  int length = 0;
  Text out = checked(curl_easy_unescape(nullptr, text.data(), lengthOf(text), &length));
  return std::string(out.get(), static_cast<size_t>(length));
}

}  // namespace brimwell::curl
