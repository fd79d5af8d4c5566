/*
 * Sends mail through libcurl, either at once on the caller's thread or later from one background
 * thread. Deliver builds the mail and passes it to Send or queues it by due time; RunSender sleeps
 * until the earliest entry is due, takes it out and sends it. The mutex guards the queue and the
 * stop flag, and the condition variable announces a change to either.
 */
#include "tools/peers/smtp.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/library/curl/handle.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::peers {
namespace {

struct Upload {
  std::string data;
  size_t at = 0;
};

// Read callback for libcurl, which calls it until it returns 0. A 20-byte message read through a
// 16-byte buffer gives 16, then 4, then 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* userp) {
  auto* upload = static_cast<Upload*>(userp);
  const size_t n = std::min(size * count, upload->data.size() - upload->at);
  std::memcpy(buffer, upload->data.data() + upload->at, n);
  upload->at += n;
  return n;
}

}  // namespace

errors::Error SendSMTP(const std::string& host, int port, const Mail& m) {
  curl::EasyHandle easy(curl_easy_init());
  if (!easy) return errors::New("curl_easy_init failed");
  Upload upload{"MIME-Version: 1.0\r\n" + RawMessage(m), 0};
  curl::HeaderList recipients;
  for (const std::string& to : m.to) {
    if (!curl::Append(recipients, ("<" + to + ">").c_str())) return errors::New("out of memory");
  }
  // libcurl takes the path part of an smtp URL as the name to announce in its greeting.
  const std::string url = format::Sprintf("smtp://%s:%d/peers.varden.test", host, port);
  const std::string from = "<" + m.from + ">";
  CURL* curl = easy.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  // libcurl keeps only the pointer, so the list must live until the transfer is over; the same
  // holds for `upload`.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Keeps proxy settings in the environment from diverting the session.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) return format::Errorf("smtp to %s:%d: %s", host, port, curl_easy_strerror(rc));
  return {};
}

SMTPSink::SMTPSink(std::string host, int port) : host_(std::move(host)), port_(port) {
  // Started in the body, once every other member exists, because RunSender uses them immediately.
  sender_ = std::thread([this] { RunSender(); });
}

SMTPSink::~SMTPSink() {
  {
    // Setting the flag under the lock means the sender cannot miss the wake-up between testing it
    // and starting to wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  sender_.join();
}

void SMTPSink::Deliver(std::string from, std::string to, std::string subject, std::string body,
                       std::chrono::milliseconds delay, MailEncoding encoding) {
  Mail m{"", std::move(from), {std::move(to)}, std::move(subject), std::move(body), encoding,
         std::chrono::system_clock::now(), std::chrono::steady_clock::now() + delay};
  if (delay.count() <= 0) {
    Send(m);
    return;
  }
  {
    std::lock_guard lock(mu_);
    due_.emplace(m.visible_at, std::move(m));
  }
  // The new mail may be due before the one the sender is waiting for.
  wake_.notify_all();
}

void SMTPSink::Send(const Mail& m) {
  if (errors::Error err = SendSMTP(host_, port_, m)) {
    std::fprintf(stderr, "brimwell-peers: %s\n", err.Message().c_str());
  }
}

void SMTPSink::RunSender() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    if (next->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, next->first);
      continue;
    }
    Mail m = std::move(next->second);
    due_.erase(next);
    // The mail is already out of the queue, so the lock can go: a slow server then does not hold
    // up callers that queue more.
    lock.unlock();
    Send(m);
    lock.lock();
  }
}

}  // namespace brimwell::peers
