/*
 * Decides whether an error means a duplicate key by finding the StoreError in its chain and
 * testing the codes it carries, not the error's own text.
 */
#include "internal/library/mongo/duplicate.hpp"

#include <string_view>

#include "internal/library/mongo/server_error.hpp"

namespace brimwell::mongo {
namespace {

bool isDuplicateCode(const ErrorCode& e) {
  switch (e.Code) {
    case 11000:
    case 11001:
    case 12582:
      return true;
    case 16460:
      // This code alone is not enough. The blanks count: "error inserting: E11000 duplicate key"
      // matches, a message that starts with "E11000" does not.
      return std::string_view(e.Message).find(" E11000 ") != std::string_view::npos;
    default:
      return false;
  }
}

}  // namespace

bool IsDuplicateKey(const errors::Error& err) {
  const StoreError* detail = errors::As<StoreError>(err);
  if (detail == nullptr) return false;
  if (detail->Command && isDuplicateCode(*detail->Command)) return true;
  if (detail->WriteConcern && isDuplicateCode(*detail->WriteConcern)) return true;
  for (const ErrorCode& e : detail->WriteErrors) {
    if (isDuplicateCode(e)) return true;
  }
  return false;
}

}  // namespace brimwell::mongo
