// The stand-in registration API: one pending challenge and one six-digit code
// per registration, the code mailed at once (or after a delay) to the sink.
//
// Answers use the service's envelope {"code":N,"message":"...","data":...},
// code 102000 on success. A body that is not a JSON object, or lacks a string
// member it needs, is answered with HTTP 400; a well-formed request that the
// service refuses (wrong invite code, unknown tenant, unknown or expired
// challenge, wrong code) with HTTP 200 and a non-success code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peers/mailbox.hpp"

namespace brimwell::peers {

struct Reply {
  int status = 200;
  std::string body;
};

// Envelope codes other than success.
inline constexpr int64_t kCodeOK = 102000;
inline constexpr int64_t kCodeBadBody = 100400;
inline constexpr int64_t kCodeBadField = 100422;
inline constexpr int64_t kCodeBadInvite = 102401;
inline constexpr int64_t kCodeUnknownTenant = 102404;
inline constexpr int64_t kCodeNoChallenge = 102410;
inline constexpr int64_t kCodeWrongCode = 102411;
inline constexpr int64_t kCodeDuplicateMember = 102409;

struct RegistrationSettings {
  std::string tenant_slug;
  std::string invite_code;
  std::string uid_prefix;
  std::string uid_template;  // "{prefix}" and "{n}" replaced
  std::chrono::seconds challenge_ttl{600};
};

class Registration {
 public:
  Registration(RegistrationSettings settings, MailSink& mail);

  // POST /api/v1/auth/register. With `deliver` false no mail is sent; `mail_delay`
  // holds the mail back from searches for that long. A plain mail reads
  // "Your verification code is NNNNNN."; an encoded one is in Chinese, as
  // for the registration's zh-TW, with the code once. Each address in
  // `also` gets a mail with another code first, as another registration
  // would have it sent. With `once_per_address`, an address registered
  // before (with or without it) is refused with HTTP 409 and
  // kCodeDuplicateMember. `drop_mail`, when given, is asked for the address
  // and true sends no mail for this registration. With `large_first`, the
  // address gets a plain mail of that many bytes (LargeMailBody) just
  // before its code's, with the same delay.
  Reply Register(std::string_view body, bool deliver, std::chrono::milliseconds mail_delay,
                 MailEncoding encoding = MailEncoding::kPlain, const std::vector<std::string>& also = {},
                 bool once_per_address = false, const std::function<bool(const std::string&)>& drop_mail = {},
                 size_t large_first = 0);

  // POST /api/v1/auth/register/confirm. A challenge can be confirmed once.
  Reply Confirm(std::string_view body);

  int64_t registered() const;
  int64_t confirmed() const;
  // The uids of the confirmed registrations, in the order of their confirms.
  std::vector<std::string> confirmed_uids() const;

 private:
  struct Challenge {
    std::string email;
    std::string uid;
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };

  std::string NewCode();
  std::string NewChallengeID();
  std::string NextUID();

  const RegistrationSettings settings_;
  void Mail(const std::string& to, const std::string& code, std::chrono::milliseconds delay, MailEncoding encoding);

  MailSink& mail_;
  mutable std::mutex mu_;
  std::mt19937_64 random_{std::random_device{}()};
  std::map<std::string, Challenge> pending_;
  std::set<std::string> registered_emails_;
  std::vector<std::string> confirmed_uids_;
  int64_t next_seq_ = 10000000;
  int64_t registered_ = 0;
  int64_t confirmed_ = 0;
};

// The envelope text for a refusal.
std::string Envelope(int64_t code, std::string_view message);

}  // namespace brimwell::peers
