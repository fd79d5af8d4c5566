#include "internal/command/registration/registration_json.hpp"

#include "internal/library/jsonrecord/json_record.hpp"

// The field tables of the records.
namespace brimwell::jsonrecord {

using cmd::envelope;
using cmd::registerResp;

// The message alone, read strictly: tells an unreadable one from none.
struct envelopeMessage {
  std::string Message;
};

template <> inline constexpr bool kIsRecord<envelope> = true;
template <> inline constexpr bool kIsRecord<envelopeMessage> = true;
template <> inline constexpr bool kIsRecord<registerResp> = true;

template <>
struct Table<envelope> {
  static constexpr const char* kName = "envelope";
  static constexpr Field<envelope> kFields[] = {
      Member<&envelope::Code>("code"),
      // Only a refusal shows it; an answer is judged by its code and data.
      Member<&envelope::Message>("message", kLoose),
      Raw<&envelope::Data>("data"),
  };
};

template <>
struct Table<envelopeMessage> {
  static constexpr const char* kName = "envelope";
  static constexpr Field<envelopeMessage> kFields[] = {Member<&envelopeMessage::Message>("message")};
};

template <>
struct Table<registerResp> {
  static constexpr const char* kName = "registerResp";
  static constexpr Field<registerResp> kFields[] = {Member<&registerResp::ChallengeID>("challenge_id"),
                                                    Member<&registerResp::ExpiresIn>("expires_in"),
                                                    Member<&registerResp::UID>("uid")};
};

}  // namespace brimwell::jsonrecord

namespace brimwell::cmd {

errors::Result<envelope> decodeEnvelope(std::string_view text) {
  auto env = jsonrecord::Decode<envelope>(text);
  if (env.ok() && env->Message.empty()) env->MessageUnreadable = !jsonrecord::Decode<jsonrecord::envelopeMessage>(text).ok();
  return env;
}

errors::Result<registerResp> decodeRegisterResp(std::string_view text) {
  return jsonrecord::Decode<registerResp>(text);
}

}  // namespace brimwell::cmd
