// Mailpit's v1 search, message and delete.
#include <nlohmann/json.hpp>

#include "internal/command/mailbox/mail_time.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/mailbox/mailbox_json.hpp"
#include "internal/library/curl/escape.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {
namespace {

// Gathers the addresses of To, then Cc, then Bcc in one list, dropping display names. An address
// listed twice appears twice.
std::vector<std::string> recipientsOf(const mailpitMessage& m) {
  std::vector<std::string> out;
  for (const auto* list : {&m.To, &m.Cc, &m.Bcc}) {
    for (const mailpitAddress& a : *list) out.push_back(a.Address);
  }
  return out;
}

// `text` as a quoted search term: backslashes and quotes escaped.
std::string quotedTerm(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The escape goes in before the character it protects: a"b becomes "a\"b", so a quote in the
    // text cannot end the term early.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

class MailpitAPI final : public MailboxAPI {
 public:
  explicit MailpitAPI(MailboxAccess access) : access_(std::move(access)) {}

  std::string_view Name() const override { return "Mailpit"; }

  errors::Result<MailPage> Search(const context::Context& ctx, const std::string& query, size_t start,
                                  size_t limit) override {
    const std::string path = format::Sprintf("/api/v1/search?query=%s&start=%d&limit=%d",
                                             curl::Escape("to:" + quotedTerm(query)), start, limit);
    auto body = mailboxhttp::Do(ctx, access_, "GET", path, kSearchPageBytes);
    if (!body.ok()) return mailboxhttp::TooLargePage(body.error(), {}, "messages_count", "messages");
    auto list = decodeMailpitList(*body);
    if (!list.ok()) {
      return mailboxhttp::TooLargePage(mailboxhttp::Unreadable(access_, list.error()), *body, "messages_count", "messages");
    }
    MailPage page;
    for (const mailpitMessage& m : list->Messages) {
      page.messages.push_back({m.ID, recipientsOf(m), {}, false, parseMailTime(m.Created)});
    }
    page.more = morePages(start, list->Messages.size(), limit, list->MessagesCount);
    return page;
  }

  errors::Result<std::vector<std::string>> Texts(const context::Context& ctx, const MailMessage& message) override {
    auto body = mailboxhttp::Do(ctx, access_, "GET", "/api/v1/message/" + curl::Escape(message.id), kMessageBytes);
    if (!body.ok()) return mailboxhttp::TooLarge(body.error(), message.id, 0);
    auto m = decodeMailpitMessage(*body);
    if (!m.ok()) return mailboxhttp::TooLarge(mailboxhttp::Unreadable(access_, m.error()), message.id, 0);
    std::vector<std::string> texts;
    texts.push_back(std::move(m->Text));
    texts.push_back(std::move(m->HTML));
    return texts;
  }

  errors::Error Delete(const context::Context& ctx, const std::string& id) override {
    const nlohmann::json request = {{"IDs", {id}}};
    auto body = mailboxhttp::Do(ctx, access_, "DELETE", "/api/v1/messages", kOtherAnswerBytes, text::LenientDump(request));
    return body.ok() ? errors::Error{} : body.error();
  }

 private:
  const MailboxAccess access_;
};

}  // namespace

std::unique_ptr<MailboxAPI> newMailpitAPI(MailboxAccess access) {
  return std::make_unique<MailpitAPI>(std::move(access));
}

}  // namespace brimwell::cmd
