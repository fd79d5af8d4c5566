#include "tools/peers/registration.hpp"

#include <nlohmann/json.hpp>
#include <cstdio>
#include <optional>

#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::peers {
namespace {

using nlohmann::json;
// Answers keep the service's member order: code, message, data.
using ordered = nlohmann::ordered_json;

std::optional<json> ParseObject(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The first of `keys` that is not a non-empty string, or null when all are.
const char* MissingString(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = j.find(k);
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return k;
  }
  return nullptr;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps a replacement that contains `from` from being matched
  // again. `from` must not be empty, or the search would match forever.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

Reply BadField(const char* key) {
  return {400, Envelope(kCodeBadField, format::Sprintf("missing or invalid field: %s", key))};
}

}  // namespace

std::string Envelope(int64_t code, std::string_view message) {
  return ordered{{"code", code}, {"message", message}, {"data", nullptr}}.dump();
}

// Only a reference to the sink is kept, so it must outlive this object.
Registration::Registration(RegistrationSettings settings, MailSink& mail)
    : settings_(std::move(settings)), mail_(mail) {}

void Registration::Mail(const std::string& to, const std::string& code, std::chrono::milliseconds delay,
                        MailEncoding encoding) {
  std::string text = encoding == MailEncoding::kPlain ? "Your verification code is " + code + "."
                                                      : "您的 Varden 驗證碼是 " + code + "。十分鐘內有效。";
  mail_.Deliver("noreply@varden.test", to, "Your Varden verification code", std::move(text), delay, encoding);
}

Reply Registration::Register(std::string_view body, bool deliver, std::chrono::milliseconds mail_delay,
                             MailEncoding encoding, const std::vector<std::string>& also, bool once_per_address,
                             const std::function<bool(const std::string&)>& drop_mail, size_t large_first) {
  auto req = ParseObject(body);
  if (!req) return {400, Envelope(kCodeBadBody, "invalid request body")};
  if (const char* key = MissingString(*req, {"email", "password", "invite_code", "tenant_slug"})) {
    return BadField(key);
  }
  if ((*req)["invite_code"] != settings_.invite_code) return {200, Envelope(kCodeBadInvite, "invalid invite code")};
  if ((*req)["tenant_slug"] != settings_.tenant_slug) return {200, Envelope(kCodeUnknownTenant, "tenant not found")};

  std::string email = (*req)["email"];
  std::string challenge_id, uid, code;
  std::vector<std::string> other_codes;
  {
    std::lock_guard lock(mu_);
    if (once_per_address && registered_emails_.count(email) != 0) {
      return {409, Envelope(kCodeDuplicateMember, "duplicate member")};
    }
    registered_emails_.insert(email);
    challenge_id = NewChallengeID();
    uid = NextUID();
    code = NewCode();
    for (size_t i = 0; i < also.size(); ++i) {
      std::string other = NewCode();
      while (other == code) other = NewCode();
      other_codes.push_back(std::move(other));
    }
    pending_[challenge_id] = {email, uid, code,
                              std::chrono::steady_clock::now() + settings_.challenge_ttl};
    ++registered_;
  }
  if (deliver && drop_mail && drop_mail(email)) deliver = false;
  if (deliver) {
    for (size_t i = 0; i < also.size(); ++i) Mail(also[i], other_codes[i], mail_delay, encoding);
    if (large_first > 0) {
      mail_.Deliver("noreply@varden.test", email, "A large mail", LargeMailBody(large_first), mail_delay,
                    MailEncoding::kPlain);
    }
    Mail(email, code, mail_delay, encoding);
  }
  ordered data{{"challenge_id", challenge_id}, {"expires_in", settings_.challenge_ttl.count()}, {"uid", uid}};
  return {200, ordered{{"code", kCodeOK}, {"message", "ok"}, {"data", data}}.dump()};
}

Reply Registration::Confirm(std::string_view body) {
  auto req = ParseObject(body);
  if (!req) return {400, Envelope(kCodeBadBody, "invalid request body")};
  if (const char* key = MissingString(*req, {"challenge_id", "code", "tenant_slug"})) return BadField(key);
  if ((*req)["tenant_slug"] != settings_.tenant_slug) return {200, Envelope(kCodeUnknownTenant, "tenant not found")};

  std::lock_guard lock(mu_);
  auto it = pending_.find((*req)["challenge_id"].get<std::string>());
  // Expired and unknown challenges get the same answer.
  if (it == pending_.end() || it->second.expires < std::chrono::steady_clock::now()) {
    return {200, Envelope(kCodeNoChallenge, "otp challenge not found")};
  }
  // A wrong code leaves the challenge pending, so the client can try again until it expires.
  if ((*req)["code"] != it->second.code) return {200, Envelope(kCodeWrongCode, "invalid otp code")};
  ordered data{{"uid", it->second.uid}};
  // The uid must be copied out before the erase, which invalidates `it`.
  confirmed_uids_.push_back(it->second.uid);
  pending_.erase(it);
  ++confirmed_;
  return {200, ordered{{"code", kCodeOK}, {"message", "ok"}, {"data", data}}.dump()};
}

int64_t Registration::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

int64_t Registration::confirmed() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

// Returns a copy made under the lock, so the caller can read it while later confirms append.
std::vector<std::string> Registration::confirmed_uids() const {
  std::lock_guard lock(mu_);
  return confirmed_uids_;
}

std::string Registration::NewCode() {
  char code[8];
  // Zero-padded to six digits: a remainder of 42 gives "000042". With the terminator that is seven
  // of the eight bytes.
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random_() % 1000000));
  return code;
}

std::string Registration::NewChallengeID() {
  constexpr const char* kHex = text::kLowerHexDigits;
  std::string id = "ch_";
  for (int i = 0; i < 24; ++i) id.push_back(kHex[random_() % 16]);
  return id;
}

// With template "{prefix}-{n}" and prefix "ab", the first uid is "ab-10000000" and the next
// "ab-10000001". The prefix goes in first, so a "{n}" inside it is replaced too.
std::string Registration::NextUID() {
  std::string uid = settings_.uid_template;
  ReplaceAll(uid, "{prefix}", settings_.uid_prefix);
  ReplaceAll(uid, "{n}", std::to_string(next_seq_++));
  return uid;
}

}  // namespace brimwell::peers
