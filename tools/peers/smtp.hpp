// Mail sent by plain SMTP to a mail catcher (Mailpit, say) instead of the
// built-in mailbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/library/errors/errors.hpp"
#include "tools/peers/mailbox.hpp"

namespace brimwell::peers {

// Sends `m` (RawMessage) to the SMTP server at `host`:`port`: one session,
// the envelope recipients being m.to.
errors::Error SendSMTP(const std::string& host, int port, const Mail& m);

class SMTPSink final : public MailSink {
 public:
  SMTPSink(std::string host, int port);
  ~SMTPSink() override;  // sends nothing more; waits for the sender thread

  // Without delay the mail is sent before this returns, so it is stored
  // before the registration answers; with one, a sender thread sends it
  // when it is due. Failures are logged to standard error.
  void Deliver(std::string from, std::string to, std::string subject, std::string body,
               std::chrono::milliseconds delay, MailEncoding encoding) override;

 private:
  void Send(const Mail& m);
  void RunSender();

  const std::string host_;
  const int port_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Mail> due_;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace brimwell::peers
