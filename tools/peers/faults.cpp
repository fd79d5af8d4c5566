/*
 * Turns a JSON object of switches into one Fault per endpoint and hands out copies of them request
 * by request. Set runs the text through FaultFrom, which calls ReplyFrom and PresetBody for
 * replaced answers, and keeps the results in local arrays until the whole text has proved valid.
 * It then moves them into the table under the mutex that Take and Clear also hold. Take counts
 * down the uses left in a slot and empties it after the last one. PadAnswer stands apart from the
 * table and reworks an answer body that was already built.
 */
#include "tools/peers/faults.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::peers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kDefaultHugeSize = 24u << 20;
constexpr size_t kMaxHugeSize = 512u << 20;
// The empty recipients of a padded search: as many as a client's decoder
// might still take, the costliest way JSON has to fill an answer.
constexpr size_t kPadObjects = 12000;

std::optional<Endpoint> EndpointByName(std::string_view name) {
  for (size_t i = 0; i < kEndpointCount; ++i) {
    if (EndpointName(static_cast<Endpoint>(i)) == name) return static_cast<Endpoint>(i);
  }
  return std::nullopt;
}

// high holds the first digit of a pair, or -1 when none is waiting. Spaces are skipped even inside
// a pair, so "c3 28" and "c 328" both give the bytes 0xC3 0x28; empty input gives an empty body.
errors::Result<std::string> FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = text::HexValue(c);
    if (v < 0) return format::Errorf("body_hex: not a hexadecimal digit: %q", std::string(1, c));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) return errors::New("body_hex: odd number of digits");
  return out;
}

// A JSON envelope whose message is `size` bytes of filler: valid JSON that is
// far too large to be a real answer.
std::string HugeEnvelope(size_t size) {
  const std::string head = R"({"code":100500,"message":")";
  const std::string tail = R"(","data":null})";
  std::string body = head;
  // Head and tail take 40 bytes together, so a size of 100 gets 60 bytes of filler. The comparison
  // keeps the unsigned subtraction from wrapping when size is below 40; the result is then the
  // bare 40 bytes.
  body.append(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'x');
  return body + tail;
}

std::string WrongTypes(Endpoint e) {
  switch (e) {
    case Endpoint::kRegister:
      return R"({"code":102000,"message":"ok","data":{"challenge_id":12345,"expires_in":"600","uid":["k6"]}})";
    case Endpoint::kConfirm:
      return R"({"code":"102000","message":7,"data":null})";
    default:
      return R"({"total":"1","count":1,"start":0,"items":[{"Content":{"Body":482913},"Created":false}]})";
  }
}

// The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. A hex escape takes in every hex digit that
// follows it, so the quote or space after \xfe is needed to end it.
std::string InvalidUTF8(Endpoint e) {
  if (e == Endpoint::kSearch) {
    return "{\"total\":1,\"count\":1,\"start\":0,\"items\":[{\"Content\":{\"Body\":"
           "\"Your verification code is 482913. \xff\xfe\"}}]}";
  }
  return "{\"code\":100500,\"message\":\"bad \xff\xfe bytes\",\"data\":null}";
}

// Later members win over earlier ones: body replaces a preset's body, body_hex replaces both, and
// content_type replaces the type a preset chose. The status is independent of the preset, so
// "html" alone keeps the default 200.
errors::Result<CannedReply> ReplyFrom(Endpoint e, const json& wanted) {
  CannedReply reply;
  if (wanted.contains("preset")) {
    if (!wanted["preset"].is_string()) return errors::New("preset: not a string");
    std::string preset = wanted["preset"];
    if (wanted.contains("size") && !wanted["size"].is_number_integer()) return errors::New("size: not an integer");
    int64_t size = wanted.value("size", static_cast<int64_t>(kDefaultHugeSize));
    if (size < 0 || static_cast<size_t>(size) > kMaxHugeSize) return format::Errorf("size: out of range: %d", size);
    auto body = PresetBody(e, preset, static_cast<size_t>(size));
    if (!body.ok()) return body.error();
    reply.body = std::move(*body);
    if (preset == "html") reply.content_type = "text/html; charset=utf-8";
    if (preset == "not_json") reply.content_type = "text/plain";
  }
  if (wanted.contains("body")) {
    if (!wanted["body"].is_string()) return errors::New("body: not a string");
    reply.body = wanted["body"];
  }
  if (wanted.contains("body_hex")) {
    if (!wanted["body_hex"].is_string()) return errors::New("body_hex: not a string");
    auto bytes = FromHex(wanted["body_hex"].get<std::string>());
    if (!bytes.ok()) return bytes.error();
    reply.body = std::move(*bytes);
  }
  if (wanted.contains("status")) {
    if (!wanted["status"].is_number_integer()) return errors::New("status: not an integer");
    int64_t status = wanted["status"].get<int64_t>();
    if (status < 100 || status > 599) return format::Errorf("status: out of range: %d", status);
    reply.status = static_cast<int>(status);
  }
  if (wanted.contains("content_type")) reply.content_type = wanted["content_type"];
  if (wanted.contains("location")) {
    if (!wanted["location"].is_string()) return errors::New("location: not a string");
    reply.location = wanted["location"];
  }
  if (wanted.contains("retry_after")) {
    if (!wanted["retry_after"].is_string()) return errors::New("retry_after: not a string");
    reply.retry_after = wanted["retry_after"];
  }
  if (wanted.contains("echo")) {
    const json& echo = wanted["echo"];
    if (!echo.is_string() || (echo != "request" && echo != "headers")) {
      return errors::New("echo: \"request\" or \"headers\"");
    }
    reply.echo = echo;
  }
  return reply;
}

errors::Result<Fault> FaultFrom(Endpoint e, const json& wanted) {
  if (!wanted.is_object()) return errors::New("not an object");
  static const char* const kKnown[] = {"status",   "body",  "body_hex", "preset",   "size",    "content_type",
                                       "location", "retry_after", "echo", "delay_ms", "times", "drop", "encoding",
                                       "also", "drop_first", "large_first", "once_per_address", "pad_to"};
  for (const auto& [key, _] : wanted.items()) {
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
      return format::Errorf("unknown member %q", key);
    }
  }
  Fault fault;
  // content_type and size are not in this test: they shape a replaced answer but do not ask for
  // one, so without one of these members reply stays absent.
  if (wanted.contains("status") || wanted.contains("body") || wanted.contains("body_hex") ||
      wanted.contains("preset") || wanted.contains("location") || wanted.contains("retry_after") ||
      wanted.contains("echo")) {
    if (e == Endpoint::kMail) {
      return errors::New("the mail switch takes only drop, drop_first, large_first, encoding, also, delay_ms and times");
    }
    auto reply = ReplyFrom(e, wanted);
    if (!reply.ok()) return reply.error();
    fault.reply = std::move(*reply);
  }
  // value() returns the default for an absent member but throws on one of the wrong type, such as
  // "delay_ms":"5"; the handler in Set turns that into its error.
  fault.delay = std::chrono::milliseconds(wanted.value("delay_ms", 0));
  fault.times = wanted.value("times", -1);
  fault.drop = wanted.value("drop", false);
  if (fault.drop && e != Endpoint::kMail) return errors::New("drop applies to mail only");
  if (wanted.contains("encoding")) {
    if (e != Endpoint::kMail) return errors::New("encoding applies to mail only");
    const auto encoding =
        wanted["encoding"].is_string() ? MailEncodingByName(wanted["encoding"].get<std::string>()) : std::nullopt;
    if (!encoding) return format::Errorf("encoding: not one of plain, base64, quoted_printable, multipart");
    fault.encoding = *encoding;
  }
  for (const char* key : {"also", "drop_first"}) {
    if (!wanted.contains(key)) continue;
    if (e != Endpoint::kMail) return format::Errorf("%s applies to mail only", key);
    std::vector<std::string> addresses;
    if (!wanted[key].is_array()) return format::Errorf("%s: a list of addresses", key);
    for (const json& to : wanted[key]) {
      if (!to.is_string()) return format::Errorf("%s: a list of addresses", key);
      addresses.push_back(to.get<std::string>());
    }
    if (std::string_view(key) == "also") {
      fault.also = std::move(addresses);
    } else {
      // Fault has to be copyable for Take, and FirstMails holds a mutex, so it is kept behind a
      // shared pointer. Installing the same list again builds a new object, and each address is
      // dropped once more.
      fault.drop_first = std::make_shared<FirstMails>(std::move(addresses));
    }
  }
  if (wanted.contains("large_first")) {
    if (e != Endpoint::kMail) return errors::New("large_first applies to mail only");
    if (!wanted["large_first"].is_number_unsigned()) return errors::New("large_first: a number of bytes");
    const size_t size = wanted["large_first"].get<size_t>();
    if (size > kMaxHugeSize) return format::Errorf("large_first: out of range: %d", size);
    fault.large_first = size;
  }
  if (wanted.contains("pad_to")) {
    if (e == Endpoint::kMail) return errors::New("pad_to applies to register, confirm and search");
    if (!wanted["pad_to"].is_number_integer()) return errors::New("pad_to: not an integer");
    const int64_t size = wanted["pad_to"].get<int64_t>();
    if (size < 0 || static_cast<size_t>(size) > kMaxHugeSize) return format::Errorf("pad_to: out of range: %d", size);
    fault.pad_to = static_cast<size_t>(size);
  }
  if (wanted.contains("once_per_address")) {
    if (e != Endpoint::kRegister) return errors::New("once_per_address applies to register only");
    if (!wanted["once_per_address"].is_boolean()) return errors::New("once_per_address: true or false");
    fault.once_per_address = wanted["once_per_address"].get<bool>();
  }
  return fault;
}

}  // namespace

// erase returns 1 the first time and 0 afterwards, and the lock makes looking up and removing one
// step, so of two registrations at once just one gets true. The match is exact, including case,
// and an address listed twice counts once.
bool FirstMails::Drop(const std::string& address) {
  std::lock_guard lock(mu_);
  return left_.erase(address) != 0;
}

std::string_view EndpointName(Endpoint e) {
  static constexpr std::string_view kNames[] = {"register", "confirm", "search", "mail"};
  return kNames[static_cast<size_t>(e)];
}

std::string PadAnswer(Endpoint e, const std::string& body, size_t size) {
  if (body.size() >= size) return body;
  ordered_json answer = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off a failed parse gives a discarded value, which is not an object, so text
  // that is not JSON also leaves here unchanged.
  if (!answer.is_object()) return body;
  if (e != Endpoint::kSearch) {
    // A longer message: every byte of filler is one byte of the answer.
    if (!answer.contains("message") || !answer["message"].is_string()) answer["message"] = "";
    // Measured on the compact dump and after message exists, since both can change the length from
    // that of body. A dump of 60 bytes padded to 100 gets 40 bytes of filler.
    const size_t now = answer.dump().size();
    if (now < size) answer["message"] = answer["message"].get<std::string>() + std::string(size - now, 'x');
    return answer.dump();
  }
  // The newest message carries the padding: no message is added, so the
  // page keeps its count.
  if (!answer.contains("items") || !answer["items"].is_array() || answer["items"].empty()) return body;
  ordered_json& first = answer["items"][0];
  if (!first.contains("Content") || !first["Content"].is_object() || !first.contains("To")) return body;
  const size_t base = answer.dump().size();
  if (base >= size) return body;
  // Each "{}" before the recipient costs three bytes with its comma, up to
  // kPadObjects of them; the rest lengthens the body after its text.
  const size_t room = size - base;
  // With 40000 bytes of room the limit of 12000 objects applies: they take 36000 bytes and the
  // body grows by 4000. With 100 bytes, 33 objects take 99 and one "x" is left over.
  const size_t objects = std::min(kPadObjects, room / 3);
  std::string mailBody = first["Content"].value("Body", "");
  first["Content"]["Body"] = mailBody + std::string(room - 3 * objects, 'x');
  std::string text = answer.dump();
  // ItemJSON writes To before Content, and ordered_json keeps that order, so the first match is
  // the recipient list and not the To header inside Content. Adding 6, the length of the search
  // text, lands just after the bracket.
  const size_t at = text.find("\"To\":[") + 6;
  std::string filler;
  filler.reserve(3 * objects);
  for (size_t i = 0; i < objects; ++i) filler += "{},";
  text.insert(at, filler);
  return text;
}

errors::Result<std::string> PresetBody(Endpoint e, std::string_view preset, size_t size) {
  if (preset == "html") return std::string("<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n");
  if (preset == "empty") return std::string();
  if (preset == "not_json") return std::string("service temporarily unavailable");
  if (preset == "non_success") return std::string(R"({"code":100500,"message":"internal error","data":null})");
  if (preset == "data_missing") return std::string(R"({"code":102000,"message":"ok"})");
  if (preset == "data_null") return std::string(R"({"code":102000,"message":"ok","data":null})");
  if (preset == "wrong_types") return WrongTypes(e);
  if (preset == "huge") return HugeEnvelope(size);
  if (preset == "invalid_utf8") return InvalidUTF8(e);
  return format::Errorf("unknown preset %q", preset);
}

errors::Error FaultTable::Set(std::string_view text) {
  std::array<std::optional<Fault>, kEndpointCount> parsed;
  // Tells an endpoint set to null from one that is not mentioned, as parsed is empty for both.
  // {"search":null,"mail":{"drop":true}} clears search, replaces mail and leaves register and
  // confirm alone.
  std::array<bool, kEndpointCount> named{};
  try {
    json wanted = json::parse(text);
    if (!wanted.is_object()) return errors::New("faults: not a JSON object");
    for (const auto& [name, value] : wanted.items()) {
      auto e = EndpointByName(name);
      if (!e) return format::Errorf("faults: unknown endpoint %q", name);
      auto i = static_cast<size_t>(*e);
      named[i] = true;
      if (value.is_null()) continue;  // clears that endpoint
      auto fault = FaultFrom(*e, value);
      if (!fault.ok()) return format::Errorf("faults: %s: %w", name, fault.error());
      parsed[i] = std::move(*fault);
    }
  } catch (const json::exception& ex) {
    return format::Errorf("faults: %s", ex.what());
  }
  // Taken after parsing, so a long text does not hold up Take, and all named slots change in one
  // step.
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kEndpointCount; ++i) {
    if (named[i]) faults_[i] = std::move(parsed[i]);
  }
  return {};
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) f.reset();
}

// The copy is made before the count goes down. With times 2 the first call returns a fault and
// leaves 1, the second returns one and empties the slot, the third finds nothing. A negative count
// is never changed, and a count of 0 stays in its slot but yields no fault.
std::optional<Fault> FaultTable::Take(Endpoint e) {
  std::lock_guard lock(mu_);
  auto& slot = faults_[static_cast<size_t>(e)];
  if (!slot) return std::nullopt;
  Fault fault = *slot;
  if (slot->times > 0 && --slot->times == 0) slot.reset();
  if (fault.times == 0) return std::nullopt;
  return fault;
}

}  // namespace brimwell::peers
