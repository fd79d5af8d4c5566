// MailHog's v2 search and v1 delete.
#include "internal/command/mailbox/mail_text.hpp"
#include "internal/command/mailbox/mail_time.hpp"
#include "internal/command/mailbox/mailbox_api.hpp"
#include "internal/command/mailbox/mail_address.hpp"
#include "internal/command/mailbox/mailbox_json.hpp"
#include "internal/library/curl/escape.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

MailMessage toMessage(const mailhogItem& item) {
  MailMessage m;
  m.id = item.ID;
  for (const std::string& to : item.Raw.To) m.recipients.push_back(to);
  for (const mailhogPath& path : item.To) m.recipients.push_back(path.Mailbox + "@" + path.Domain);
  for (const std::string& header : item.Content.Headers.To) {
    for (std::string& address : headerAddresses(header)) m.recipients.push_back(std::move(address));
  }
  m.texts = searchTexts(item);
  m.created = parseMailTime(item.Created);
  return m;
}

class MailHogAPI final : public MailboxAPI {
 public:
  explicit MailHogAPI(MailboxAccess access) : access_(std::move(access)) {}

  std::string_view Name() const override { return "MailHog"; }

  errors::Result<MailPage> Search(const context::Context& ctx, const std::string& query, size_t start,
                                  size_t limit) override {
    // The query is percent-encoded: the mailbox decodes it, so a raw "+"
    // would reach it as a blank and a raw "&" would end the value early.
    const std::string path =
        format::Sprintf("/api/v2/search?kind=to&query=%s&start=%d&limit=%d", curl::Escape(query), start, limit);
    auto body = mailboxhttp::Do(ctx, access_, "GET", path, kSearchPageBytes);
    if (!body.ok()) return mailboxhttp::TooLargePage(body.error(), {}, "total", "items");
    auto list = decodeMailhogList(*body);
    if (!list.ok()) {
      return mailboxhttp::TooLargePage(mailboxhttp::Unreadable(access_, list.error()), *body, "total", "items");
    }
    MailPage page;
    for (const mailhogItem& item : list->Items) page.messages.push_back(toMessage(item));
    page.more = morePages(start, list->Items.size(), limit, list->Total);
    return page;
  }

  // Search has already filled in the texts, so this makes no request and cannot fail.
  errors::Result<std::vector<std::string>> Texts(const context::Context&, const MailMessage& message) override {
    return message.texts;
  }

  errors::Error Delete(const context::Context& ctx, const std::string& id) override {
    auto body = mailboxhttp::Do(ctx, access_, "DELETE", "/api/v1/messages/" + curl::Escape(id), kOtherAnswerBytes);
    return body.ok() ? errors::Error{} : body.error();
  }

 private:
  const MailboxAccess access_;
};

}  // namespace

std::unique_ptr<MailboxAPI> newMailHogAPI(MailboxAccess access) {
  return std::make_unique<MailHogAPI>(std::move(access));
}

}  // namespace brimwell::cmd
