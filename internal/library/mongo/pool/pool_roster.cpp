#include "internal/library/mongo/pool/pool_roster.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "internal/library/mongo/duplicate.hpp"
#include "internal/library/mongo/oid.hpp"
#include "internal/library/mongo/record/codec.hpp"

namespace brimwell::mongo {
namespace {

std::string partID(const std::string& pool, int64_t part) { return pool + "/" + std::to_string(part); }

Document idFilter(const std::string& id) {
  Document filter;
  record::AppendText(filter.get(), "_id", id);
  return filter;
}

bool plain(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string packed(const std::vector<RosterEntry>& entries) {
  std::string out;
  for (const RosterEntry& e : entries) {
    out += std::to_string(e.Number);
    out += '\t';
    out += e.Email;
    out += '\t';
    out += e.UID;
    out += '\n';
  }
  return out;
}

std::optional<std::vector<RosterEntry>> unpacked(std::string_view text) {
  std::vector<RosterEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    RosterEntry e;
    const std::string_view number = line.substr(0, first);
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), e.Number);
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || e.Number <= 0) return std::nullopt;
    e.Email = std::string(line.substr(first + 1, second - first - 1));
    e.UID = std::string(line.substr(second + 1));
    if (!Listable(e)) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::vector<RosterEntry>> decodePart(const bson_t* doc, const objectid::ObjectID& header) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "header") || !BSON_ITER_HOLDS_OID(&it) || FromOID(*bson_iter_oid(&it)) != header) {
    return std::nullopt;
  }
  if (!bson_iter_init_find(&it, doc, "accounts") || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return unpacked(std::string_view(text, length));
}

}  // namespace

bool Listable(const RosterEntry& entry) { return plain(entry.Email) && plain(entry.UID); }

errors::Result<std::optional<std::vector<RosterEntry>>> PoolRoster::ReadPart(const context::Context& ctx,
                                                                             const std::string& pool,
                                                                             const objectid::ObjectID& header,
                                                                             int64_t part) {
  std::optional<std::vector<RosterEntry>> entries;
  errors::Error err = coll_->FindEach(ctx, idFilter(partID(pool, part)), nullptr, nullptr, 1,
                                      [&](const DocumentView& view) {
                                        entries = decodePart(view.get(), header);
                                        return false;
                                      });
  if (err) return err;
  return entries;
}

errors::Error PoolRoster::WritePart(const context::Context& ctx, const std::string& pool,
                                    const objectid::ObjectID& header, int64_t part,
                                    const std::vector<RosterEntry>& entries) {
  const std::string id = partID(pool, part);
  Document doc = idFilter(id);
  record::AppendText(doc.get(), "pool", pool);
  record::AppendInt64(doc.get(), "part", part);
  record::AppendID(doc.get(), "header", header);
  record::AppendText(doc.get(), "accounts", packed(entries));
  // The log line shows where the part is and what it spans, not its accounts.
  nlohmann::json rendered = {{"ID", id}, {"Header", header.Hex()}, {"Accounts", entries.size()}};
  if (!entries.empty()) {
    rendered["First"] = entries.front().Number;
    rendered["Last"] = entries.back().Number;
  }
  errors::Error err = coll_->InsertOne(ctx, doc, rendered);
  if (!IsDuplicateKey(err)) return err;
  auto removed = coll_->DeleteOne(ctx, idFilter(id));
  if (!removed.ok()) return removed.error();
  err = coll_->InsertOne(ctx, doc, rendered);
  return IsDuplicateKey(err) ? errors::Error{} : err;
}

}  // namespace brimwell::mongo
