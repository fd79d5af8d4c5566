#include "internal/command/mailbox/mailbox_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/library/jsonrecord/json_record.hpp"

// The field tables of the records.
namespace brimwell::jsonrecord {

using cmd::mailhogHeaders;
using cmd::mailhogMIME;
using cmd::mailhogPart;
using cmd::mailhogContent;
using cmd::mailhogPath;
using cmd::mailhogRaw;
using cmd::mailhogItem;
using cmd::mailhogList;
using cmd::mailpitAddress;
using cmd::mailpitMessage;
using cmd::mailpitList;
using cmd::mailpitInfo;

// The marks come before the tables because a template specialization must be declared before the
// first use that would instantiate it. A new record needs both a mark and a table.
template <> inline constexpr bool kIsRecord<mailhogHeaders> = true;
template <> inline constexpr bool kIsRecord<mailhogMIME> = true;
template <> inline constexpr bool kIsRecord<mailhogPart> = true;
template <> inline constexpr bool kIsRecord<mailhogContent> = true;
template <> inline constexpr bool kIsRecord<mailhogPath> = true;
template <> inline constexpr bool kIsRecord<mailhogRaw> = true;
template <> inline constexpr bool kIsRecord<mailhogItem> = true;
template <> inline constexpr bool kIsRecord<mailhogList> = true;
template <> inline constexpr bool kIsRecord<mailpitAddress> = true;
template <> inline constexpr bool kIsRecord<mailpitMessage> = true;
template <> inline constexpr bool kIsRecord<mailpitList> = true;
template <> inline constexpr bool kIsRecord<mailpitInfo> = true;

// What tells how a mail is written and to whom only helps to find the code
// and its recipient: all of it is read loosely.
template <>
struct Table<mailhogHeaders> {
  static constexpr const char* kName = "Headers";
  static constexpr Field<mailhogHeaders> kFields[] = {
      Member<&mailhogHeaders::ContentTransferEncoding>("Content-Transfer-Encoding", kLoose),
      Member<&mailhogHeaders::ContentType>("Content-Type", kLoose), Member<&mailhogHeaders::To>("To", kLoose)};
};

// This table and the one for mailhogPart refer to each other, so a multipart nested in a part is
// read by the same two tables.
template <>
struct Table<mailhogMIME> {
  static constexpr const char* kName = "MIME";
  static constexpr Field<mailhogMIME> kFields[] = {Member<&mailhogMIME::Parts>("Parts", kLoose)};
};

template <>
struct Table<mailhogPart> {
  static constexpr const char* kName = "mailhogPart";
  static constexpr Field<mailhogPart> kFields[] = {Member<&mailhogPart::Headers>("Headers", kLoose),
                                                   Member<&mailhogPart::Body>("Body", kLoose),
                                                   Member<&mailhogPart::MIME>("MIME", kLoose)};
};

// Body is strict because the code is searched for in it: {"Body":7} fails the list instead of
// passing for an empty mail. A missing or null Body is no error and stays empty.
template <>
struct Table<mailhogContent> {
  static constexpr const char* kName = "Content";
  static constexpr Field<mailhogContent> kFields[] = {Member<&mailhogContent::Body>("Body"),
                                                      Member<&mailhogContent::Headers>("Headers", kLoose)};
};

// Both halves are loose, so a Mailbox that cannot be read does not fail the message it belongs to.
template <>
struct Table<mailhogPath> {
  static constexpr const char* kName = "mailhogPath";
  static constexpr Field<mailhogPath> kFields[] = {Member<&mailhogPath::Mailbox>("Mailbox", kLoose),
                                                   Member<&mailhogPath::Domain>("Domain", kLoose)};
};

// Only the recipients are listed. Other members of "Raw", such as "Data", are skipped whatever
// they hold.
template <>
struct Table<mailhogRaw> {
  static constexpr const char* kName = "Raw";
  static constexpr Field<mailhogRaw> kFields[] = {Member<&mailhogRaw::To>("To", kLoose)};
};

// ID, Created and Content are strict, so "Created":1 fails the whole list. Strict does not mean
// required: an item of just {"Content":null} decodes with empty fields.
template <>
struct Table<mailhogItem> {
  static constexpr const char* kName = "mailhogItem";
  static constexpr Field<mailhogItem> kFields[] = {
      Member<&mailhogItem::ID>("ID"),          Member<&mailhogItem::Created>("Created"),
      Member<&mailhogItem::Content>("Content"), Member<&mailhogItem::To>("To", kLoose),
      Member<&mailhogItem::Raw>("Raw", kLoose), Member<&mailhogItem::MIME>("MIME", kLoose)};
};

// A total that cannot be read, such as "x", stays 0, which morePages takes as unknown; it then
// goes by whether the page is full. The items are strict: {"items":{}} is an error, while a null
// or missing list is an empty one.
template <>
struct Table<mailhogList> {
  static constexpr const char* kName = "mailhogList";
  static constexpr Field<mailhogList> kFields[] = {Member<&mailhogList::Total>("total", kLoose),
                                                   Member<&mailhogList::Items>("items")};
};

template <>
struct Table<mailpitAddress> {
  static constexpr const char* kName = "mailpitAddress";
  static constexpr Field<mailpitAddress> kFields[] = {Member<&mailpitAddress::Address>("Address", kLoose)};
};

// Serves both a search entry and a single message. A search entry comes without "Text", which then
// stays empty, but a "Text" of the wrong type is an error. HTML is loose, so a bad one does not
// cost the plain text. Created is loose here, unlike in mailhogItem.
template <>
struct Table<mailpitMessage> {
  static constexpr const char* kName = "mailpitMessage";
  static constexpr Field<mailpitMessage> kFields[] = {
      Member<&mailpitMessage::ID>("ID"),          Member<&mailpitMessage::Created>("Created", kLoose),
      Member<&mailpitMessage::To>("To", kLoose),
      Member<&mailpitMessage::Cc>("Cc", kLoose),  Member<&mailpitMessage::Bcc>("Bcc", kLoose),
      Member<&mailpitMessage::Text>("Text"),      Member<&mailpitMessage::HTML>("HTML", kLoose)};
};

// The count is read from "messages_count". An answer may also hold a "total" with another number,
// which is not listed and so is ignored.
template <>
struct Table<mailpitList> {
  static constexpr const char* kName = "mailpitList";
  static constexpr Field<mailpitList> kFields[] = {Member<&mailpitList::MessagesCount>("messages_count", kLoose),
                                                   Member<&mailpitList::Messages>("messages")};
};

// An object without "Version" decodes successfully with an empty string, which is why
// detectMailboxAPI checks for an empty version as well as for a failed decode.
template <>
struct Table<mailpitInfo> {
  static constexpr const char* kName = "mailpitInfo";
  static constexpr Field<mailpitInfo> kFields[] = {Member<&mailpitInfo::Version>("Version")};
};

}  // namespace brimwell::jsonrecord

namespace brimwell::cmd {
namespace {

// Reads a page's head event by event: the text may break off anywhere, and
// what came before the break is all there is.
class PageHeadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  PageHeadReader(std::string_view totalKey, std::string_view listKey) : totalKey_(totalKey), listKey_(listKey) {}

  PageHead head;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t n) override { return number(n); }
  bool number_unsigned(number_unsigned_t n) override {
    return number(n > static_cast<number_unsigned_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n));
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (inFirstElement() && frames_.back().key == "ID") {
      head.firstID = s;
      return false;  // all that is wanted: the total comes before the list
    }
    return value();
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::string key;      // objects: the member being read
    size_t elements = 0;  // arrays: the elements begun
  };

  // The frames are: the page, the list under listKey, its first element.
  bool inFirstElement() const {
    return frames_.size() == 3 && frames_[0].object && frames_[0].key == listKey_ && !frames_[1].object &&
           frames_[1].elements == 1 && frames_[2].object;
  }
  bool number(int64_t n) {
    if (frames_.size() == 1 && frames_[0].object && frames_[0].key == totalKey_) head.total = n;
    return value();
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().elements;
    return true;
  }
  bool open(bool object) {
    value();
    frames_.push_back({object, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::string_view totalKey_, listKey_;
  std::vector<Frame> frames_;
};

}  // namespace

PageHead readPageHead(std::string_view head, std::string_view totalKey, std::string_view listKey) {
  PageHeadReader reader(totalKey, listKey);
  // Stops at the id, or fails where the head breaks off: either way the
  // reader holds what came before.
  (void)nlohmann::json::sax_parse(head, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  return reader.head;
}

errors::Result<mailhogList> decodeMailhogList(std::string_view text) { return jsonrecord::Decode<mailhogList>(text); }

errors::Result<mailpitList> decodeMailpitList(std::string_view text) { return jsonrecord::Decode<mailpitList>(text); }

errors::Result<mailpitMessage> decodeMailpitMessage(std::string_view text) {
  return jsonrecord::Decode<mailpitMessage>(text);
}

errors::Result<mailpitInfo> decodeMailpitInfo(std::string_view text) { return jsonrecord::Decode<mailpitInfo>(text); }

}  // namespace brimwell::cmd
