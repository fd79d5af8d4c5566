#include "internal/library/text/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "internal/library/owner/owner.hpp"

namespace brimwell::text {
namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

std::string EncodeBase64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(clean), isBase64Char);

  owner::Owner<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return {};
  EVP_DecodeInit(ctx.get());
  std::string out;
  constexpr size_t kChunk = 48 * 1024;
  std::string buf(kChunk + 128, '\0');  // room for a chunk's bytes and what the decoder held back
  auto* to = reinterpret_cast<unsigned char*>(buf.data());
  for (size_t at = 0; at < clean.size(); at += kChunk) {
    const std::string_view piece = std::string_view(clean).substr(at, kChunk);
    int n = 0;
    const int rc = EVP_DecodeUpdate(ctx.get(), to, &n, reinterpret_cast<const unsigned char*>(piece.data()),
                                    static_cast<int>(piece.size()));
    if (rc < 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  int n = 0;
  if (EVP_DecodeFinal(ctx.get(), to, &n) >= 0) out.append(buf.data(), static_cast<size_t>(n));
  return out;
}

}  // namespace brimwell::text
