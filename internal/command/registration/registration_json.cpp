#include "cmd/brimwell/registration_json.hpp"

#include "cmd/brimwell/json_record.hpp"

namespace brimwell::cmd {

using jsonrecord::kLoose;
using jsonrecord::Member;
using jsonrecord::Raw;

template <> inline constexpr bool jsonrecord::kIsRecord<envelope> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<registerResp> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogHeaders> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogMIME> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogPart> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogContent> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogPath> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogRaw> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogItem> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailhogList> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailpitAddress> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailpitMessage> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailpitList> = true;
template <> inline constexpr bool jsonrecord::kIsRecord<mailpitInfo> = true;

template <>
struct jsonrecord::Table<envelope> {
  static constexpr const char* kName = "envelope";
  static constexpr Field<envelope> kFields[] = {
      Member<&envelope::Code>("code"), Member<&envelope::Message>("message"), Raw<&envelope::Data>("data")};
};

template <>
struct jsonrecord::Table<registerResp> {
  static constexpr const char* kName = "registerResp";
  static constexpr Field<registerResp> kFields[] = {Member<&registerResp::ChallengeID>("challenge_id"),
                                                    Member<&registerResp::ExpiresIn>("expires_in"),
                                                    Member<&registerResp::UID>("uid")};
};

// What tells how a mail is written and to whom only helps to find the code
// and its recipient: all of it is read loosely.
template <>
struct jsonrecord::Table<mailhogHeaders> {
  static constexpr const char* kName = "Headers";
  static constexpr Field<mailhogHeaders> kFields[] = {
      Member<&mailhogHeaders::ContentTransferEncoding>("Content-Transfer-Encoding", kLoose),
      Member<&mailhogHeaders::ContentType>("Content-Type", kLoose), Member<&mailhogHeaders::To>("To", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogMIME> {
  static constexpr const char* kName = "MIME";
  static constexpr Field<mailhogMIME> kFields[] = {Member<&mailhogMIME::Parts>("Parts", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogPart> {
  static constexpr const char* kName = "mailhogPart";
  static constexpr Field<mailhogPart> kFields[] = {Member<&mailhogPart::Headers>("Headers", kLoose),
                                                   Member<&mailhogPart::Body>("Body", kLoose),
                                                   Member<&mailhogPart::MIME>("MIME", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogContent> {
  static constexpr const char* kName = "Content";
  static constexpr Field<mailhogContent> kFields[] = {Member<&mailhogContent::Body>("Body"),
                                                      Member<&mailhogContent::Headers>("Headers", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogPath> {
  static constexpr const char* kName = "mailhogPath";
  static constexpr Field<mailhogPath> kFields[] = {Member<&mailhogPath::Mailbox>("Mailbox", kLoose),
                                                   Member<&mailhogPath::Domain>("Domain", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogRaw> {
  static constexpr const char* kName = "Raw";
  static constexpr Field<mailhogRaw> kFields[] = {Member<&mailhogRaw::To>("To", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogItem> {
  static constexpr const char* kName = "mailhogItem";
  static constexpr Field<mailhogItem> kFields[] = {
      Member<&mailhogItem::ID>("ID"),          Member<&mailhogItem::Created>("Created"),
      Member<&mailhogItem::Content>("Content"), Member<&mailhogItem::To>("To", kLoose),
      Member<&mailhogItem::Raw>("Raw", kLoose), Member<&mailhogItem::MIME>("MIME", kLoose)};
};

template <>
struct jsonrecord::Table<mailhogList> {
  static constexpr const char* kName = "mailhogList";
  static constexpr Field<mailhogList> kFields[] = {Member<&mailhogList::Total>("total", kLoose),
                                                   Member<&mailhogList::Items>("items")};
};

template <>
struct jsonrecord::Table<mailpitAddress> {
  static constexpr const char* kName = "mailpitAddress";
  static constexpr Field<mailpitAddress> kFields[] = {Member<&mailpitAddress::Address>("Address", kLoose)};
};

template <>
struct jsonrecord::Table<mailpitMessage> {
  static constexpr const char* kName = "mailpitMessage";
  static constexpr Field<mailpitMessage> kFields[] = {
      Member<&mailpitMessage::ID>("ID"),          Member<&mailpitMessage::Created>("Created", kLoose),
      Member<&mailpitMessage::To>("To", kLoose),
      Member<&mailpitMessage::Cc>("Cc", kLoose),  Member<&mailpitMessage::Bcc>("Bcc", kLoose),
      Member<&mailpitMessage::Text>("Text"),      Member<&mailpitMessage::HTML>("HTML", kLoose)};
};

template <>
struct jsonrecord::Table<mailpitList> {
  static constexpr const char* kName = "mailpitList";
  static constexpr Field<mailpitList> kFields[] = {Member<&mailpitList::MessagesCount>("messages_count", kLoose),
                                                   Member<&mailpitList::Messages>("messages")};
};

template <>
struct jsonrecord::Table<mailpitInfo> {
  static constexpr const char* kName = "mailpitInfo";
  static constexpr Field<mailpitInfo> kFields[] = {Member<&mailpitInfo::Version>("Version")};
};

errors::Result<envelope> decodeEnvelope(std::string_view text) { return jsonrecord::Decode<envelope>(text); }

errors::Result<registerResp> decodeRegisterResp(std::string_view text) {
  return jsonrecord::Decode<registerResp>(text);
}

errors::Result<mailhogList> decodeMailhogList(std::string_view text) { return jsonrecord::Decode<mailhogList>(text); }

errors::Result<mailpitList> decodeMailpitList(std::string_view text) { return jsonrecord::Decode<mailpitList>(text); }

errors::Result<mailpitMessage> decodeMailpitMessage(std::string_view text) {
  return jsonrecord::Decode<mailpitMessage>(text);
}

errors::Result<mailpitInfo> decodeMailpitInfo(std::string_view text) { return jsonrecord::Decode<mailpitInfo>(text); }

}  // namespace brimwell::cmd
