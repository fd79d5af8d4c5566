#include "cmd/brimwell/registration_json.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "cmd/brimwell/json_shape.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using json = nlohmann::json;

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The decoder itself is not recursive, but the serializer and the copy of a
// value recurse once per level of nesting, so a body from outside nested a
// few tens of thousands of levels deep would overflow the stack. No answer of
// these APIs comes anywhere near this depth.
constexpr int kMaxNesting = 512;

// True when arrays and objects in `text` nest deeper than kMaxNesting,
// brackets inside strings not counted.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// What each record reads. Shapes point at one another (a part holds parts),
// so they are wired up once, here.
struct Shapes {
  Shape value, raw{Shape::Kind::kRaw, {}, nullptr};
  Shape envelope, registerResp;
  Shape texts, headers, part, parts, partMIME;
  Shape coreContent, coreItem, coreItems, coreList;
  Shape content, mime, item, items, list;

  Shapes() {
    using K = Shape::Kind;
    envelope = {K::kRecord, {{"code", &value}, {"message", &value}, {"data", &raw}}};
    registerResp = {K::kRecord, {{"challenge_id", &value}, {"expires_in", &value}, {"uid", &value}}};
    texts = {K::kList, {}, &value};
    headers = {K::kRecord, {{"Content-Transfer-Encoding", &texts}, {"Content-Type", &texts}}};
    part = {K::kRecord, {{"Headers", &headers}, {"Body", &value}, {"MIME", &partMIME}}};
    parts = {K::kList, {}, &part};
    partMIME = {K::kRecord, {{"Parts", &parts}}};
    // The members whose errors fail a search answer.
    coreContent = {K::kRecord, {{"Body", &value}}};
    coreItem = {K::kRecord, {{"Created", &value}, {"Content", &coreContent}}};
    coreItems = {K::kList, {}, &coreItem};
    coreList = {K::kRecord, {{"items", &coreItems}}};
    // Those and the ones that tell how a mail is encoded.
    content = {K::kRecord, {{"Body", &value}, {"Headers", &headers}}};
    mime = {K::kRecord, {{"Parts", &parts}}};
    item = {K::kRecord, {{"Created", &value}, {"Content", &content}, {"MIME", &mime}}};
    items = {K::kList, {}, &item};
    list = {K::kRecord, {{"items", &items}}};
  }
};

const Shapes& shapes() {
  static const Shapes* s = new Shapes;
  return *s;
}

// `text` decoded as far as `shape` reads it; `raw` receives the text of the
// shape's kRaw value.
errors::Result<json> parse(std::string_view text, const Shape& shape, std::string* raw = nullptr) {
  if (nestedTooDeep(text)) return format::Errorf("JSON nested deeper than %d levels", kMaxNesting);
  auto projected = project(text, shape);
  if (!projected.ok()) return projected.error();
  if (raw != nullptr) *raw = std::move(projected->raw);
  try {
    return json::parse(projected->json);
  } catch (const json::exception& e) {
    return errors::New(parserMessage(e));
  }
}

std::string describe(const json& v) {
  if (v.is_number()) return "number " + v.dump();
  return std::string(v.type_name());
}

errors::Error wrongType(const json& v, std::string_view where, std::string_view type) {
  return format::Errorf("cannot decode %s into %s of type %s", describe(v), where, type);
}

// The object `v` as a record named `record`: null gives nullptr (all fields
// keep their zero value), anything but an object is an error.
errors::Result<const json*> asRecord(const json& v, std::string_view record) {
  if (v.is_null()) return static_cast<const json*>(nullptr);
  if (!v.is_object()) return wrongType(v, "record", record);
  return &v;
}

errors::Error readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(*it, format::Sprintf("field %q", key), "string");
  out = it->get<std::string>();
  return {};
}

errors::Error readInt64(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return wrongType(*it, format::Sprintf("field %q", key), "int64");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!it->is_number_integer()) return wrongType(*it, format::Sprintf("field %q", key), "int64");
  out = it->get<int64_t>();
  return {};
}

// The members below only help to find the code: what cannot be read of
// them is left empty rather than failing the answer.

std::vector<std::string> looseTexts(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

mailhogHeaders looseHeaders(const json& owner) {
  mailhogHeaders h;
  auto it = owner.find("Headers");
  if (it == owner.end() || !it->is_object()) return h;
  h.ContentTransferEncoding = looseTexts(*it, "Content-Transfer-Encoding");
  h.ContentType = looseTexts(*it, "Content-Type");
  return h;
}

// The parts under `owner`."MIME"."Parts".
std::vector<mailhogPart> looseParts(const json& owner) {
  std::vector<mailhogPart> parts;
  auto mime = owner.find("MIME");
  if (mime == owner.end() || !mime->is_object()) return parts;
  auto list = mime->find("Parts");
  if (list == mime->end() || !list->is_array()) return parts;
  for (const json& v : *list) {
    if (!v.is_object()) continue;
    mailhogPart part;
    part.Headers = looseHeaders(v);
    if (auto body = v.find("Body"); body != v.end() && body->is_string()) part.Body = body->get<std::string>();
    part.Parts = looseParts(v);
    parts.push_back(std::move(part));
  }
  return parts;
}

errors::Result<mailhogItem> toMailhogItem(const json& v) {
  mailhogItem item;
  auto obj = asRecord(v, "mailhogItem");
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return item;
  if (errors::Error err = readText(**obj, "Created", item.Created)) return err;
  item.Parts = looseParts(**obj);
  auto content = (*obj)->find("Content");
  if (content == (*obj)->end()) return item;
  auto body = asRecord(*content, "Content");
  if (!body.ok()) return body.error();
  if (*body != nullptr) {
    if (errors::Error err = readText(**body, "Body", item.Content.Body)) return err;
    item.Content.Headers = looseHeaders(**body);
  }
  return item;
}

}  // namespace

errors::Result<envelope> decodeEnvelope(std::string_view text) {
  std::string data;
  auto doc = parse(text, shapes().envelope, &data);
  if (!doc.ok()) return doc.error();
  auto obj = asRecord(*doc, "envelope");
  if (!obj.ok()) return obj.error();
  envelope env;
  if (*obj == nullptr) return env;
  if (errors::Error err = readInt64(**obj, "code", env.Code)) return err;
  if (errors::Error err = readText(**obj, "message", env.Message)) return err;
  // Kept as it came, for the decode of the call that reads it.
  if ((*obj)->contains("data")) env.Data = std::move(data);
  return env;
}

errors::Result<registerResp> decodeRegisterResp(std::string_view text) {
  auto doc = parse(text, shapes().registerResp);
  if (!doc.ok()) return doc.error();
  auto obj = asRecord(*doc, "registerResp");
  if (!obj.ok()) return obj.error();
  registerResp resp;
  if (*obj == nullptr) return resp;
  if (errors::Error err = readText(**obj, "challenge_id", resp.ChallengeID)) return err;
  if (errors::Error err = readInt64(**obj, "expires_in", resp.ExpiresIn)) return err;
  if (errors::Error err = readText(**obj, "uid", resp.UID)) return err;
  return resp;
}

errors::Result<mailhogList> decodeMailhogList(std::string_view text) {
  // The encoding members may hold what the decoder refuses (a huge number
  // in a header list); then the answer is read without them.
  auto doc = parse(text, shapes().list);
  if (!doc.ok()) doc = parse(text, shapes().coreList);
  if (!doc.ok()) return doc.error();
  auto obj = asRecord(*doc, "mailhogList");
  if (!obj.ok()) return obj.error();
  mailhogList list;
  if (*obj == nullptr) return list;
  auto items = (*obj)->find("items");
  if (items == (*obj)->end() || items->is_null()) return list;
  if (!items->is_array()) return wrongType(*items, "field \"items\"", "list");
  for (const json& v : *items) {
    auto item = toMailhogItem(v);
    if (!item.ok()) return item.error();
    list.Items.push_back(std::move(*item));
  }
  return list;
}

}  // namespace brimwell::cmd
