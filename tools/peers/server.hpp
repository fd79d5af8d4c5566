// The two HTTP servers of brimwell-peers and their routes.
//
// Registration API port:
//   POST   /api/v1/auth/register
//   POST   /api/v1/auth/register/confirm
// Mailbox port (the built-in mailbox; with Options::smtp_host the mail goes
// there instead, and this mailbox stays empty):
//   GET    /api/v2/search?kind=to&query=ADDR&start=0&limit=5
//   DELETE /api/v1/messages/{ID}
//   GET    /api/v1/info   404, as MailHog, which has no such route
// With Options::auth_file every mailbox route answers 401 without a login
// of that file.
// Both ports, for tests and benchmarks:
//   POST   /_faults   install fault switches (JSON, see faults.hpp)
//   DELETE /_faults   clear them all
//   GET    /_stats    {"register":N,"confirm":N,"search":N,"registered":N,
//                      "confirmed":N,"mails":N,"info":N,"deleted":N,
//                      "last_search":{"kind":..,"query":..}}
//   GET    /_confirmed  the uids of the confirmed registrations, a JSON list
//
// Each request is logged to standard error as one short line (port, method,
// path, status); bodies, query values and codes never are.
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/peers/basic_auth.hpp"
#include "tools/peers/faults.hpp"
#include "tools/peers/mailbox.hpp"
#include "tools/peers/options.hpp"
#include "tools/peers/registration.hpp"
#include "tools/peers/smtp.hpp"

namespace brimwell::peers {

class Peers {
 public:
  explicit Peers(const Options& opts);
  ~Peers();

  // Binds both ports (0: a free one). Both listen once this returns ok.
  errors::Error Bind();
  int api_port() const { return api_port_; }
  int mail_port() const { return mail_port_; }

  // Serves on background threads until Stop.
  void Start();

  // Stops both servers, cuts delayed answers short and waits for the threads.
  void Stop();

  FaultTable& faults() { return faults_; }

 private:
  void Route(httplib::Server& server, std::string_view port_name);
  void RouteAPI();
  void RouteMail();
  void RouteControl(httplib::Server& server);

  // Applies `fault`, taken for `req`: true when it produced the answer.
  bool Answer(const std::optional<Fault>& fault, const httplib::Request& req, httplib::Response& res);
  // Waits `d` unless Stop comes first; false when it did.
  bool Sleep(std::chrono::milliseconds d);
  std::string StatsJSON() const;

  MailSink& Sink();

  const Options opts_;
  Mailbox mailbox_;
  std::unique_ptr<MailSink> smtp_;  // when the mail goes by SMTP
  std::optional<BasicAuth> auth_;
  Registration registration_;
  FaultTable faults_;
  httplib::Server api_;
  httplib::Server mail_;
  int api_port_ = -1;
  int mail_port_ = -1;
  std::thread api_thread_;
  std::thread mail_thread_;

  std::array<std::atomic<int64_t>, kEndpointCount> requests_{};
  std::atomic<int64_t> infos_{0};
  std::atomic<int64_t> deleted_{0};
  mutable std::mutex last_search_mu_;
  std::string last_kind_, last_query_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace brimwell::peers
