#include "internal/library/mongo/server_error.hpp"

#include <mongoc/mongoc.h>

#include <memory>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::mongo {
namespace {

// Reads {code, errmsg} from the document `doc`.
std::optional<ErrorCode> codeOf(const bson_t* doc) {
  bson_iter_t it;
  ErrorCode out;
  bool found = false;
  if (bson_iter_init_find(&it, doc, "code") && BSON_ITER_HOLDS_NUMBER(&it)) {
    // Any numeric BSON type is accepted, so a code sent as a double, 11000.0, reads as 11000.
    out.Code = static_cast<int32_t>(bson_iter_as_int64(&it));
    found = true;
  }
  if (bson_iter_init_find(&it, doc, "errmsg") && BSON_ITER_HOLDS_UTF8(&it)) {
    out.Message = bson_iter_utf8(&it, nullptr);
  }
  // A message alone is not enough: without a numeric code the document counts as no error.
  if (!found) return std::nullopt;
  return out;
}

// The sub-document at the iterator, or nullopt when it holds none.
std::optional<ErrorCode> codeAt(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return std::nullopt;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(it, &len, &data);
  // A view over the parent's bytes, not a copy; it must not outlive the reply.
  bson_t doc;
  if (!bson_init_static(&doc, data, len)) return std::nullopt;
  return codeOf(&doc);
}

// Every entry of the array at `key`.
std::vector<ErrorCode> codesIn(const bson_t* reply, const char* key) {
  std::vector<ErrorCode> out;
  bson_iter_t it;
  bson_iter_t child;
  if (!bson_iter_init_find(&it, reply, key) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) {
    return out;
  }
  while (bson_iter_next(&child)) {
    // Entries that are not documents or lack a numeric code are skipped.
    if (std::optional<ErrorCode> code = codeAt(&child)) out.push_back(std::move(*code));
  }
  return out;
}

void readReply(const bson_t* reply, StoreError& detail) {
  detail.WriteErrors = codesIn(reply, "writeErrors");
  std::vector<ErrorCode> concerns = codesIn(reply, "writeConcernErrors");
  if (!concerns.empty()) detail.WriteConcern = concerns.front();
  bson_iter_t it;
  // The single field is read last, so it takes precedence over the first entry of the list.
  if (bson_iter_init_find(&it, reply, "writeConcernError")) detail.WriteConcern = codeAt(&it);
}

// `message` as one line of a message: the server's lines (a sentence, then
// "See https://... for more details.") joined by blanks, other control
// characters escaped.
std::string oneLine(std::string_view message) {
  std::string joined;
  while (!message.empty()) {
    const size_t end = message.find_first_of("\r\n");
    const std::string_view line = text::TrimSpace(message.substr(0, end));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line);
    }
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return format::EscapeControls(joined);
}

}  // namespace

errors::Error FromDriver(const bson_error_t& error, const bson_t* reply) {
  auto detail = std::make_shared<StoreError>();
  detail->Domain = error.domain;
  detail->DriverCode = error.code;
  if (reply != nullptr) readReply(reply, *detail);
  bool fromWrites = !detail->WriteErrors.empty() || detail->WriteConcern.has_value();
  if (error.domain == MONGOC_ERROR_SERVER && !fromWrites) {
    detail->Command = ErrorCode{static_cast<int32_t>(error.code), error.message};
  }
  std::string message = oneLine(error.message);
  if (message.empty()) message = "mongo: store call failed";
  return errors::WithDetail(std::move(message), std::move(detail));
}

}  // namespace brimwell::mongo
